#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <utility>
#include <vector>

#include "business/ovbusinesseventparameters.h"

// The events collected under one aggregation key: the parameters of the first
// of them and how many there were.
struct OvBusinessAggregationDetail
{
    OvBusinessEventParameters runtimeParams;
    int count = 0;
};

// The events a rule collected during its aggregation period, grouped by
// aggregation key (ordered by key), so that repeats of one kind of event are
// one entry with a count while other reasons or ports stay apart. A plain
// value; no lock.
class OvBusinessAggregationInfo
{
public:
    // Counts the event under its key; only the first event of a key is kept.
    void append(const OvBusinessEventParameters &runtimeParams);

    // The sum of all counts.
    int totalCount() const { return m_totalCount; }
    // In ascending key order.
    QList<OvBusinessAggregationDetail> toList() const;
    bool isEmpty() const { return m_totalCount == 0; }
    // The number of keys.
    int size() const { return m_keyCount; }
    // Keeps the keys of this period for the next one (a repeat of the same
    // kind allocates nothing); keys that stayed unused for a period go.
    void clear();

private:
    // Sorted by key; a period mostly sees one or a few keys, so a vector
    // searched in order beats a tree of nodes. Entries with a count of 0
    // are kept keys without events.
    std::vector<std::pair<QString, OvBusinessAggregationDetail>> m_details;
    int m_totalCount = 0;
    int m_keyCount = 0;
};

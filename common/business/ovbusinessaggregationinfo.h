#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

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
    int totalCount() const;
    // In ascending key order.
    QList<OvBusinessAggregationDetail> toList() const { return m_details.values(); }
    bool isEmpty() const { return m_details.isEmpty(); }
    // The number of keys.
    int size() const { return m_details.size(); }
    void clear() { m_details.clear(); }

private:
    QMap<QString, OvBusinessAggregationDetail> m_details;
};

#pragma once

#include <QtCore/QString>

#include <memory>

#include "stree/resourcenametable.h"
#include "stree/resources.h"

class PluginUsageWatcher;

// The limit that refused a decoder: the resource (20, 21 or 23), the sum of
// the totals and the new stream, and the limit it reached. Resource 0 when
// no limit refused (there was room, or no tree to decide).
struct UsageRefusal
{
    int resourceId = 0;
    qint64 sum = 0;
    qint64 limit = 0;
};

// Decides whether one more hardware decoder fits on the machine.
class AbstractVideoDecoderUsageCalculator
{
public:
    virtual ~AbstractVideoDecoderUsageCalculator();
    // True when a decoder for the stream fits beside the current totals.
    virtual bool hasRoomForDecoder(
        const stree::AbstractResourceReader &newStream, const stree::AbstractResourceReader &totals) const = 0;
};

// The calculator over the decision tree of a configuration file: the tree is
// evaluated over the totals plus the new stream, and the sums of
// pixelsPerSecond (20), videoMemoryUsage (21) and simultaneousStreamCount (23)
// must stay below the limits it sets. Without a tree (file missing or broken)
// nothing is admitted; a tree that sets no limit admits everything.
//
// hasRoomForDecoder may be called from any thread. The name table and the
// watcher are not owned and must outlive the calculator.
class PredefinedUsageCalculator: public AbstractVideoDecoderUsageCalculator
{
public:
    // Reads the file at once; failures are logged.
    PredefinedUsageCalculator(
        const stree::ResourceNameTable &table, const QString &configFilePath, PluginUsageWatcher *watcher);
    ~PredefinedUsageCalculator() override;

    bool hasRoomForDecoder(
        const stree::AbstractResourceReader &newStream, const stree::AbstractResourceReader &totals) const override;
    // The same decision; *refusal (may be null) gets the limit that refused.
    bool hasRoomForDecoder(const stree::AbstractResourceReader &newStream, const stree::AbstractResourceReader &totals,
        UsageRefusal *refusal) const;

    // Whether the file gave a tree.
    bool hasTree() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Presents the totals plus a new stream to the tree: integer resources are
// summed in the name table's type, every other resource comes from the totals
// when they carry it, else from the stream. Ids the table lacks are absent.
// Nothing is owned; it lives for one decision.
class MediaStreamParameterSumContainer: public stree::AbstractResourceReader
{
public:
    MediaStreamParameterSumContainer(const stree::ResourceNameTable &table,
        const stree::AbstractResourceReader &totals, const stree::AbstractResourceReader &newStream);

    bool get(int resourceId, QVariant &value) const override;

private:
    const stree::ResourceNameTable &m_table;
    const stree::AbstractResourceReader &m_totals;
    const stree::AbstractResourceReader &m_newStream;
};

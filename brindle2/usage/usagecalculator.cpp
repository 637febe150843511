/*
 * Answers whether one more decoder fits by evaluating a decision tree, read from an XML file at
 * construction, over the current totals combined with the new stream. A sum container presents
 * both readers to the tree as one, the tree writes its limits into a local container, and each
 * limit is then compared with the same sum. The root is the state shared between calling threads,
 * so a mutex covers its use. The totals come in from the caller; nothing here reads the usage
 * table.
 */
#include "usagecalculator.h"

#include <QtCore/QFile>
#include <QtCore/QMutex>

#include "foundation/ovlog.h"
#include "pluginusagewatcher.h"
#include "stree/saxhandler.h"

// The SAX reader classes used in loadTree are deprecated in Qt, and their uses would otherwise
// raise warnings.
QT_WARNING_DISABLE_DEPRECATED

namespace {

// Sum of two values in T, wrapping for the 32-bit types.
template <class T, class U = typename std::make_unsigned<T>::type>
T wrappingSum(T a, T b)
{
    // The addition is done unsigned because signed overflow is undefined behaviour in C++.
    return T(U(a) + U(b));
}

// Totals plus stream in T; false when the totals do not give the resource.
template <class T>
bool sumAs(const stree::AbstractResourceReader &totals, const stree::AbstractResourceReader &newStream, int id,
    QVariant &out)
{
    T total = T();
    // On false, out is left untouched and the caller falls back to the stream's own value.
    if (!stree::getAs(totals, id, total))
        return false;
    T added = T();
    // A stream that lacks the resource counts as zero: totals of 3 stay 3, while a stream carrying
    // 1 makes them 4.
    out = QVariant::fromValue(stree::getAs(newStream, id, added) ? wrappingSum(total, added) : total);
    return true;
}

// The limit the tree set for id, compared with the summed value: true when
// the sum reaches it, *refusal (may be null) then telling both. A limit or
// sum that is missing never refuses.
template <class T>
bool reachesLimit(const stree::ResourceContainer &limits, const stree::AbstractResourceReader &sum, int id,
    UsageRefusal *refusal)
{
    T limit = T();
    T value = T();
    // The limit is the first value refused, not the last one admitted: with a limit of 4, totals
    // of 3 plus a stream of 1 give 4 and are refused, while a sum of 3 passes.
    if (!stree::getAs(limits, id, limit) || !stree::getAs(sum, id, value) || value < limit)
        return false;
    if (refusal) {
        refusal->resourceId = id;
        refusal->sum = qint64(value);
        refusal->limit = qint64(limit);
    }
    return true;
}

} // namespace

AbstractVideoDecoderUsageCalculator::~AbstractVideoDecoderUsageCalculator() = default;

struct PredefinedUsageCalculator::Private
{
    Private(const stree::ResourceNameTable &table, const QString &path, PluginUsageWatcher *watcher):
        table(table),
        path(path),
        watcher(watcher)
    {
    }

    const stree::ResourceNameTable &table;
    QString path;
    PluginUsageWatcher *watcher;
    // Guards the root.
    mutable QMutex mutex;
    std::unique_ptr<stree::AbstractNode> root;

    std::unique_ptr<stree::AbstractNode> loadTree() const;
};

// Returns null when the file cannot be opened or parsed, after logging the reason.
std::unique_ptr<stree::AbstractNode> PredefinedUsageCalculator::Private::loadTree() const
{
    OvLog *log = OvLog::instance();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (log->isActive(OV_LOG_ERROR))
            log->log(QStringLiteral("Failed to open stree xml file (%1). %2").arg(path, file.errorString()), OV_LOG_ERROR);
        return nullptr;
    }
    if (log->isActive(OV_LOG_DEBUG))
        log->log(QStringLiteral("Parsing stree xml file (%1)").arg(path), OV_LOG_DEBUG);

    stree::SaxHandler handler(table);
    QXmlSimpleReader reader;
    reader.setContentHandler(&handler);
    // The same handler also receives the parse errors, which is why its errorString can explain a
    // failure below.
    reader.setErrorHandler(&handler);
    QXmlInputSource source(&file);
    if (!reader.parse(&source)) {
        if (log->isActive(OV_LOG_ERROR))
            log->log(QStringLiteral("Failed to parse stree xml (%1). %2").arg(path, handler.errorString()), OV_LOG_ERROR);
        return nullptr;
    }
    // The root is taken out of the handler, which is destroyed on return, and belongs to the
    // caller from here on.
    return std::unique_ptr<stree::AbstractNode>(handler.releaseRoot());
}

PredefinedUsageCalculator::PredefinedUsageCalculator(
    const stree::ResourceNameTable &table, const QString &configFilePath, PluginUsageWatcher *watcher):
    d(new Private(table, configFilePath, watcher))
{
    // The file is read only here, so a failed load leaves the root null for the calculator's
    // lifetime and every later decision is a refusal.
    std::unique_ptr<stree::AbstractNode> root = d->loadTree();
    if (root) {
        QMutexLocker guard(&d->mutex);
        d->root = std::move(root);
    }
}

// Defined here, where Private is complete, as the unique_ptr in the header needs that to delete
// it.
PredefinedUsageCalculator::~PredefinedUsageCalculator() = default;

bool PredefinedUsageCalculator::hasTree() const
{
    QMutexLocker guard(&d->mutex);
    return d->root != nullptr;
}

bool PredefinedUsageCalculator::hasRoomForDecoder(
    const stree::AbstractResourceReader &newStream, const stree::AbstractResourceReader &totals) const
{
    return hasRoomForDecoder(newStream, totals, nullptr);
}

bool PredefinedUsageCalculator::hasRoomForDecoder(const stree::AbstractResourceReader &newStream,
    const stree::AbstractResourceReader &totals, UsageRefusal *refusal) const
{
    using namespace DecoderResource;
    // Cleared first, so a refusal for want of a tree leaves resource 0 instead of a value from an
    // earlier call.
    if (refusal)
        *refusal = UsageRefusal();
    // Holds references and adds on each get, so the tree and the checks below work from the same
    // sums.
    const MediaStreamParameterSumContainer sum(d->table, totals, newStream);
    stree::ResourceContainer limits;
    {
        // The lock spans the evaluation because the tree itself is in use; the limits are local,
        // so the comparisons run without it.
        QMutexLocker guard(&d->mutex);
        if (!d->root)
            return false;
        d->root->get(sum, limits);
    }
    // The first limit reached is the one reported: if pixel rate and memory are both exhausted,
    // the refusal names the pixel rate.
    if (reachesLimit<qlonglong>(limits, sum, PixelsPerSecond, refusal))
        return false;
    if (reachesLimit<qlonglong>(limits, sum, VideoMemoryUsage, refusal))
        return false;
    if (reachesLimit<int>(limits, sum, SimultaneousStreamCount, refusal))
        return false;
    return true;
}

MediaStreamParameterSumContainer::MediaStreamParameterSumContainer(const stree::ResourceNameTable &table,
    const stree::AbstractResourceReader &totals, const stree::AbstractResourceReader &newStream):
    m_table(table),
    m_totals(totals),
    m_newStream(newStream)
{
}

bool MediaStreamParameterSumContainer::get(int resourceId, QVariant &value) const
{
    const stree::ResourceInfo info = m_table.findResourceById(resourceId);
    bool handled = false;
    // The type declared in the name table picks the arithmetic; a type without its own case is
    // passed through unsummed.
    switch (info.type) {
    case QVariant::Invalid:
        return false;
    case QVariant::Int:
        handled = sumAs<int>(m_totals, m_newStream, resourceId, value);
        break;
    case QVariant::UInt:
        handled = sumAs<uint>(m_totals, m_newStream, resourceId, value);
        break;
    case QVariant::ULongLong:
        handled = sumAs<qulonglong>(m_totals, m_newStream, resourceId, value);
        break;
    default:
        // Texts and doubles are not summed: the totals' value wins (so fps
        // is the totals' fps when they carry it).
        handled = m_totals.get(resourceId, value);
        break;
    }
    // Reached with handled false when the totals lack the resource; the stream's value then stands
    // alone, as if the totals were zero.
    return handled || m_newStream.get(resourceId, value);
}

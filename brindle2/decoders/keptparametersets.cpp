#include "keptparametersets.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "media/nalunit.h"
#include "media/ppsunit.h"
#include "media/spsunit.h"

namespace {

// The ids libavcodec holds parameter sets by.
constexpr int kSequenceSetIds = 32;
constexpr int kPictureSetIds = 256;
// The most a set's syntax takes, behind its start code. A sequence set with
// every scaling list, a POC cycle of 255 offsets and two HRD descriptions of
// 32 schedules, each value at its widest, takes under 4,200 bytes; a picture
// set with every scaling list under 1,100 (libavcodec decodes no slice
// groups, whose maps may be larger). Emulation prevention adds at most half.
constexpr int kMaxSequenceSetBytes = 4 + 4200 * 3 / 2;
constexpr int kMaxPictureSetBytes = 4 + 1100 * 3 / 2;
// The different sets kept of each id: a damaged stream sends sets that
// libavcodec refuses, several in a row, keeping the one before them.
constexpr int kSetsPerId = 4;

const QByteArray &startCode()
{
    static const QByteArray code("\0\0\0\1", 4);
    return code;
}

// The first bits of an unescaped unit (header byte first) with a stop bit
// behind them, escaped, behind a start code.
QByteArray withStopBitAt(const quint8 *unit, int bits)
{
    const int whole = bits / 8;
    const int rest = bits % 8;
    std::vector<quint8> raw(size_t(whole) + 1);
    std::memcpy(raw.data(), unit, size_t(whole));
    raw[size_t(whole)] = quint8((rest ? unit[whole] & (0xFF << (8 - rest)) : 0) | (0x80 >> rest));
    QByteArray escaped(int(raw.size()) * 3 / 2 + 2, Qt::Uninitialized);
    const int size = NALUnit::escapeNAL(raw.data(), raw.data() + raw.size(), reinterpret_cast<quint8 *>(escaped.data()),
                                        size_t(escaped.size()));
    if (size <= 0)
        return QByteArray();
    escaped.truncate(size);
    return startCode() + escaped;
}

struct SequenceSet
{
    QByteArray bytes; // behind a start code
    // Tells the set apart from the other sets of its id, as long as it is
    // kept.
    quint64 serial = 0;
};

struct PictureSet
{
    QByteArray bytes; // behind a start code
    int sequenceSetId = 0;
    // The sequence sets of that id kept when it came, oldest first: it was
    // read against the newest of them that libavcodec took.
    std::vector<quint64> readAgainst;
};

// What the context met of an id's sequence sets.
enum class Met
{
    Nothing,
    // Those kept, in their order: it holds what the old context held.
    Kept,
    // Those a picture set was read against, while the picture sets are met.
    ReadAgainst
};

struct SequenceSetId
{
    std::vector<SequenceSet> sets;
    Met met = Met::Kept;
    std::vector<quint64> metReadAgainst;
};

struct PictureSetId
{
    std::vector<PictureSet> sets;
    bool met = true;
};

} // namespace

struct KeptParameterSets::Private
{
    std::array<SequenceSetId, kSequenceSetIds> sequenceSets;
    std::array<PictureSetId, kPictureSetIds> pictureSets;
    // Ids with kept sets that the context has not met.
    int unmet = 0;
    quint64 nextSerial = 0;

    static std::vector<quint64> serialsOf(const SequenceSetId &id);
    // The set at [unit, end) as it is kept, or empty when it is not kept; a
    // picture set with the sequence sets of its id.
    static QByteArray keptForm(const quint8 *unit, const quint8 *end, const SequenceSetId *readAgainst);
    static int chromaFormatOf(const SequenceSetId &id);

    void countAsMet(SequenceSetId &id);
    void meetKeptSequenceSets(int id, QByteArray *replay);
    void meetPictureSets(int id, QByteArray *replay, std::vector<int> *readAgainstIds);
    void keepSequenceSet(int id, const QByteArray &bytes);
    void keepPictureSet(int id, PictureSet set);
};

std::vector<quint64> KeptParameterSets::Private::serialsOf(const SequenceSetId &id)
{
    std::vector<quint64> serials;
    serials.reserve(id.sets.size());
    for (const SequenceSet &set: id.sets)
        serials.push_back(set.serial);
    return serials;
}

QByteArray KeptParameterSets::Private::keptForm(const quint8 *unit, const quint8 *end, const SequenceSetId *readAgainst)
{
    // Zero bytes behind a set belong to the byte stream, not to the set.
    while (end > unit + 1 && end[-1] == 0)
        --end;
    const bool sequenceSet = (unit[0] & 0x1F) == nuSPS;
    const int cap = sequenceSet ? kMaxSequenceSetBytes : kMaxPictureSetBytes;
    if (startCode().size() + (end - unit) <= cap)
        return startCode() + QByteArray(reinterpret_cast<const char *>(unit), int(end - unit));
    // Only bytes behind its syntax can make a set that large.
    QByteArray kept;
    if (sequenceSet) {
        SPSUnit sps;
        if (sps.decodeBuffer(unit, end) > 0 && sps.deserialize() == NALUnit::ResultOk)
            kept = withStopBitAt(sps.decoded, sps.endBitPosition);
    } else {
        PPSUnit pps;
        // Its last fields are read as the sequence set's chroma format asks.
        if (pps.decodeBuffer(unit, end) > 0 && pps.deserialize(chromaFormatOf(*readAgainst)) == NALUnit::ResultOk)
            kept = withStopBitAt(pps.decoded, pps.endBitPosition);
    }
    return kept.size() <= cap ? kept : QByteArray();
}

int KeptParameterSets::Private::chromaFormatOf(const SequenceSetId &id)
{
    SPSUnit sps;
    const auto *newest = reinterpret_cast<const quint8 *>(id.sets.back().bytes.constData()) + startCode().size();
    if (sps.decodeBuffer(newest, newest + id.sets.back().bytes.size() - startCode().size()) > 0
        && sps.deserialize() == NALUnit::ResultOk)
        return sps.chroma_format_idc;
    return 1;
}

void KeptParameterSets::Private::countAsMet(SequenceSetId &id)
{
    if (id.met == Met::Nothing && !id.sets.empty())
        --unmet;
}

void KeptParameterSets::Private::meetKeptSequenceSets(int id, QByteArray *replay)
{
    SequenceSetId &sequence = sequenceSets[size_t(id)];
    if (sequence.met == Met::Kept)
        return;
    countAsMet(sequence);
    for (const SequenceSet &set: sequence.sets)
        replay->append(set.bytes);
    sequence.met = Met::Kept;
    sequence.metReadAgainst.clear();
}

void KeptParameterSets::Private::meetPictureSets(int id, QByteArray *replay, std::vector<int> *readAgainstIds)
{
    PictureSetId &picture = pictureSets[size_t(id)];
    if (picture.met)
        return;
    picture.met = true;
    if (picture.sets.empty())
        return;
    --unmet;
    for (const PictureSet &set: picture.sets) {
        SequenceSetId &sequence = sequenceSets[size_t(set.sequenceSetId)];
        const std::vector<quint64> kept = serialsOf(sequence);
        const bool metAlready = (sequence.met == Met::Kept && kept == set.readAgainst)
            || (sequence.met == Met::ReadAgainst && sequence.metReadAgainst == set.readAgainst);
        if (!metAlready && kept == set.readAgainst) {
            meetKeptSequenceSets(set.sequenceSetId, replay);
        } else if (!metAlready) {
            // Those of them still kept; a set pushed out by four newer ones
            // of its id is gone.
            countAsMet(sequence);
            for (const quint64 serial: set.readAgainst) {
                const auto found = std::find_if(sequence.sets.begin(), sequence.sets.end(),
                                                [serial](const SequenceSet &s) { return s.serial == serial; });
                if (found != sequence.sets.end())
                    replay->append(found->bytes);
            }
            sequence.met = Met::ReadAgainst;
            sequence.metReadAgainst = set.readAgainst;
        }
        replay->append(set.bytes);
        readAgainstIds->push_back(set.sequenceSetId);
    }
}

void KeptParameterSets::Private::keepSequenceSet(int id, const QByteArray &bytes)
{
    SequenceSetId &sequence = sequenceSets[size_t(id)];
    countAsMet(sequence);
    sequence.met = Met::Kept;
    std::vector<SequenceSet> &sets = sequence.sets;
    if (!sets.empty() && sets.back().bytes == bytes)
        return;
    const auto same = std::find_if(sets.begin(), sets.end(), [&bytes](const SequenceSet &set) { return set.bytes == bytes; });
    if (same != sets.end()) {
        // libavcodec takes it again over the newer ones.
        std::rotate(same, same + 1, sets.end());
        return;
    }
    if (int(sets.size()) == kSetsPerId)
        sets.erase(sets.begin());
    sets.push_back(SequenceSet{bytes, nextSerial++});
}

void KeptParameterSets::Private::keepPictureSet(int id, PictureSet set)
{
    PictureSetId &picture = pictureSets[size_t(id)];
    if (!picture.met && !picture.sets.empty())
        --unmet;
    picture.met = true;
    std::vector<PictureSet> &sets = picture.sets;
    if (!sets.empty() && sets.back().bytes == set.bytes && sets.back().readAgainst == set.readAgainst)
        return;
    // Met again, it is read against the sequence sets of now.
    const auto same = std::find_if(sets.begin(), sets.end(), [&set](const PictureSet &s) { return s.bytes == set.bytes; });
    if (same != sets.end())
        sets.erase(same);
    if (int(sets.size()) == kSetsPerId)
        sets.erase(sets.begin());
    sets.push_back(std::move(set));
}

KeptParameterSets::KeptParameterSets(): d(new Private) {}

KeptParameterSets::~KeptParameterSets() = default;

void KeptParameterSets::appendReplay(const quint8 *begin, const quint8 *end, QByteArray *replay)
{
    if (d->unmet == 0)
        return;
    // Sequence set ids to end with those kept: each picture set was met
    // after its own, and later picture sets are read against the newest.
    std::vector<int> sequenceSetIds;
    for (const quint8 *unit = NALUnit::findNextNAL(begin, end); unit < end; unit = NALUnit::findNextNAL(unit, end)) {
        const int type = unit[0] & 0x1F;
        quint32 numbers[3];
        if (type == nuSPS) {
            // profile_idc, the constraint flags and level_idc come first.
            if (NALUnit::readLeadingGolombs(unit, end, 24, numbers, 1) && numbers[0] < quint32(kSequenceSetIds))
                sequenceSetIds.push_back(int(numbers[0]));
        } else if (type == nuPPS) {
            // A set of the id that libavcodec refuses leaves it the earlier
            // one.
            if (!NALUnit::readLeadingGolombs(unit, end, 0, numbers, 2))
                continue;
            if (numbers[0] < quint32(kPictureSetIds))
                d->meetPictureSets(int(numbers[0]), replay, &sequenceSetIds);
            if (numbers[1] < quint32(kSequenceSetIds))
                sequenceSetIds.push_back(int(numbers[1]));
        } else if (type == nuSliceNonIDR || type == nuSliceIDR) {
            // first_mb_in_slice, slice_type, pic_parameter_set_id
            if (NALUnit::readLeadingGolombs(unit, end, 0, numbers, 3) && numbers[2] < quint32(kPictureSetIds))
                d->meetPictureSets(int(numbers[2]), replay, &sequenceSetIds);
        }
    }
    for (const int id: sequenceSetIds)
        d->meetKeptSequenceSets(id, replay);
}

void KeptParameterSets::keep(const quint8 *begin, const quint8 *end)
{
    for (const quint8 *unit = NALUnit::findNextNAL(begin, end); unit < end; unit = NALUnit::findNextNAL(unit, end)) {
        const int type = unit[0] & 0x1F;
        if (type != nuSPS && type != nuPPS)
            continue;
        const quint8 *unitEnd = NALUnit::findNALWithStartCode(unit, end, true);
        quint32 numbers[2];
        if (type == nuSPS) {
            if (!NALUnit::readLeadingGolombs(unit, unitEnd, 24, numbers, 1) || numbers[0] >= quint32(kSequenceSetIds))
                continue;
            const QByteArray bytes = d->keptForm(unit, unitEnd, nullptr);
            if (!bytes.isEmpty())
                d->keepSequenceSet(int(numbers[0]), bytes);
            continue;
        }
        if (!NALUnit::readLeadingGolombs(unit, unitEnd, 0, numbers, 2) || numbers[0] >= quint32(kPictureSetIds)
            || numbers[1] >= quint32(kSequenceSetIds))
            continue;
        // libavcodec refuses a picture set whose sequence set it does not
        // hold; a context that meets it later may hold one.
        const SequenceSetId &sequence = d->sequenceSets[numbers[1]];
        if (sequence.sets.empty())
            continue;
        PictureSet set;
        set.bytes = d->keptForm(unit, unitEnd, &sequence);
        if (set.bytes.isEmpty())
            continue;
        set.sequenceSetId = int(numbers[1]);
        set.readAgainst = d->serialsOf(sequence);
        d->keepPictureSet(int(numbers[0]), std::move(set));
    }
}

void KeptParameterSets::newContext()
{
    d->unmet = 0;
    for (SequenceSetId &id: d->sequenceSets) {
        id.met = Met::Nothing;
        id.metReadAgainst.clear();
        if (!id.sets.empty())
            ++d->unmet;
    }
    for (PictureSetId &id: d->pictureSets) {
        id.met = false;
        if (!id.sets.empty())
            ++d->unmet;
    }
}

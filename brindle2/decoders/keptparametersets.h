#pragma once

#include <QtCore/QByteArray>

#include <memory>

// The in-band H.264 parameter sets a libavcodec context met, kept so that a
// new context for the same stream holds the sets the old one held, and
// given to the new context only where a packet names their id.
//
// libavcodec holds a set by its id, and a picture parameter set together
// with the sequence parameter set it was read against, even after another
// sequence set of that id came. It refuses some sets and then goes on with
// the earlier one of the id. So each id keeps its last four different sets
// (a set met again counts as the newest), each picture set with the
// sequence sets of its id that were kept when it came, and a new context
// meets them in the order the old one did: a picture set after the sequence
// sets it was read against, the id's newest sequence sets after that.
// libavcodec judges them again as it judged them then. A picture set that
// came while no sequence set of its id was kept is one libavcodec refused,
// and is not kept.
//
// A set is kept with the bytes its syntax reads; bytes behind them, which
// libavcodec does not read, are left out when the set would otherwise be
// larger than the most its syntax takes (6,304 bytes for a sequence set,
// 1,654 for a picture set, without the slice group maps that libavcodec does
// not decode). A set larger than that by its syntax, or one that does not
// read and is that large, is not kept: libavcodec refuses it or holds a
// damaged one, and it must not push out the sets of its id before it.
//
// What a new context meets again is bounded by what its packets name: the
// kept sets of each picture set id a packet's slices or sets name (at most
// four, each after at most four sequence sets) and of each sequence set id
// a packet's sets name, once for each id in the life of the context. Sets
// of an id no packet names again cost nothing. In all, at most 2.5 MB is
// kept, a few hundred bytes for a camera's stream.
//
// Annex B byte streams only. One thread.
class KeptParameterSets
{
public:
    KeptParameterSets();
    ~KeptParameterSets();
    KeptParameterSets(const KeptParameterSets &) = delete;
    KeptParameterSets &operator=(const KeptParameterSets &) = delete;

    // The sets a new context must meet before the packet [begin, end),
    // behind start codes and in the order it must meet them, appended to
    // replay: those of the ids the packet names that the context has not met
    // since newContext(). Counts them as met.
    void appendReplay(const quint8 *begin, const quint8 *end, QByteArray *replay);
    // Keeps the sets of a packet that the context has met.
    void keep(const quint8 *begin, const quint8 *end);
    // A new context, which has met none of the kept sets.
    void newContext();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

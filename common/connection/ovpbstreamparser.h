#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QQueue>

#include <vector>

namespace pb {
class Message;
}

// Cuts the event stream's reply body into its blocks: a 4-byte big-endian
// length, then that many bytes of one pb::Message. Data may arrive in pieces
// of any size; complete blocks wait in a queue until taken.
//
// Once a large block has been cut, the buffer that grew for it is given back.
//
// A length above kMaxBlockSize breaks the stream: addData reports it, drops
// the buffer and ignores all further data until clear(); nothing is
// allocated for such a block. Blocks cut before it stay queued.
//
// Not thread-safe; one owner.
class OvPbStreamParser
{
public:
    static constexpr quint32 kMaxBlockSize = 256u * 1024u * 1024u;

    enum AddResult
    {
        Accepted,
        // The length of the block just read, oversizedLength(), is above the
        // limit.
        BlockTooLarge
    };

    OvPbStreamParser();
    ~OvPbStreamParser();

    AddResult addData(const QByteArray &data);

    // Drops the partly received block and the broken state; complete blocks
    // still queued stay.
    void clear();
    // Drops the complete blocks still queued.
    void dropBlocks();

    bool hasPendingBlocks() const;

    // Takes the first queued block and parses it into message. False when
    // the queue is empty, and when the block does not parse (then with the
    // warning "Error parsing PB block: <length> bytes, <up to 16 bytes in
    // hex>."; the block is gone, the ones behind it stay queued).
    bool nextMessage(pb::Message &message);
    // Takes the first queued block as it is; false when there is none.
    bool nextBlock(QByteArray &block);

    quint32 oversizedLength() const { return m_oversizedLength; }

    // Bytes held: the buffer's allocation and the queued blocks.
    qint64 bufferedBytes() const;

private:
    // Cuts the complete blocks of data[0, size) from offset on; returns the
    // offset of the first byte not cut, or -1 when the stream broke.
    qint64 cutBlocks(const char *data, qint64 size, qint64 offset);
    void compactBefore(qint64 incoming);
    void releaseLargeBuffer();
    AddResult breakStream();

    std::vector<char> m_buffer;
    // Start of the data not yet cut into blocks.
    qint64 m_readOffset = 0;
    QQueue<QByteArray> m_blocks;
    bool m_broken = false;
    quint32 m_oversizedLength = 0;
};

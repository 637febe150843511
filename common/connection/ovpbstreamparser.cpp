#include "connection/ovpbstreamparser.h"

#include "api/proto/message.pb.h"
#include "foundation/ovlog.h"

namespace {

constexpr int kLengthSize = 4;
// A bad block is shown by its length and its first bytes only: its text may
// hold credentials.
constexpr int kShownBytes = 16;
// The buffer's allocation kept once it is empty.
constexpr size_t kKeptBufferBytes = 4u * 1024u * 1024u;

quint32 readLength(const char *data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data);
    return (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) | quint32(bytes[3]);
}

QString describeBlock(const QByteArray &block)
{
    if (block.isEmpty())
        return QStringLiteral("0 bytes");
    QString text = QStringLiteral("%1 bytes, %2").arg(block.size()).arg(QLatin1String(block.left(kShownBytes).toHex()));
    if (block.size() > kShownBytes)
        text += QLatin1String("...");
    return text;
}

} // namespace

OvPbStreamParser::OvPbStreamParser() = default;

OvPbStreamParser::~OvPbStreamParser() = default;

OvPbStreamParser::AddResult OvPbStreamParser::addData(const QByteArray &data)
{
    if (m_broken)
        return BlockTooLarge;
    const qint64 size = data.size();
    if (m_readOffset == qint64(m_buffer.size())) {
        // Nothing pending: whole blocks are cut from the data itself and
        // only the tail is kept.
        m_buffer.clear();
        m_readOffset = 0;
        releaseLargeBuffer();
        const qint64 cut = cutBlocks(data.constData(), size, 0);
        if (cut < 0)
            return breakStream();
        m_buffer.insert(m_buffer.end(), data.constData() + cut, data.constData() + size);
        return Accepted;
    }
    compactBefore(size);
    m_buffer.insert(m_buffer.end(), data.constData(), data.constData() + size);
    const qint64 cut = cutBlocks(m_buffer.data(), qint64(m_buffer.size()), m_readOffset);
    if (cut < 0)
        return breakStream();
    m_readOffset = cut;
    if (m_readOffset == qint64(m_buffer.size())) {
        m_buffer.clear();
        m_readOffset = 0;
        releaseLargeBuffer();
    }
    return Accepted;
}

// A buffer that grew for a large block is given back once the block has been
// cut: kept, it would hold the block's size for the life of the stream.
void OvPbStreamParser::releaseLargeBuffer()
{
    if (m_buffer.empty() && m_buffer.capacity() > kKeptBufferBytes)
        std::vector<char>().swap(m_buffer);
}

OvPbStreamParser::AddResult OvPbStreamParser::breakStream()
{
    m_broken = true;
    std::vector<char>().swap(m_buffer);
    m_readOffset = 0;
    return BlockTooLarge;
}

qint64 OvPbStreamParser::cutBlocks(const char *data, qint64 size, qint64 offset)
{
    while (size - offset >= kLengthSize) {
        const quint32 length = readLength(data + offset);
        if (length > kMaxBlockSize) {
            m_oversizedLength = length;
            return -1;
        }
        if (size - offset - kLengthSize < qint64(length))
            break;
        m_blocks.enqueue(QByteArray(data + offset + kLengthSize, int(length)));
        offset += kLengthSize + qint64(length);
    }
    return offset;
}

// Erasing each block off the front would move the rest of the buffer once
// per block. The consumed part goes once it is the larger half, or when the
// data would otherwise make the buffer grow: then the buffer never holds
// more than the pending block and one read.
void OvPbStreamParser::compactBefore(qint64 incoming)
{
    const qint64 size = qint64(m_buffer.size());
    if (m_readOffset == 0)
        return;
    if (m_readOffset <= size / 2 && size + incoming <= qint64(m_buffer.capacity()))
        return;
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + m_readOffset);
    m_readOffset = 0;
}

void OvPbStreamParser::clear()
{
    std::vector<char>().swap(m_buffer);
    m_readOffset = 0;
    m_broken = false;
    m_oversizedLength = 0;
}

void OvPbStreamParser::dropBlocks()
{
    QQueue<QByteArray>().swap(m_blocks);
}

bool OvPbStreamParser::hasPendingBlocks() const
{
    return !m_blocks.isEmpty();
}

bool OvPbStreamParser::nextMessage(pb::Message &message)
{
    QByteArray block;
    if (!nextBlock(block))
        return false;
    if (message.ParseFromArray(block.constData(), block.size()))
        return true;
    ovWarning(QStringLiteral("Error parsing PB block: %1.").arg(describeBlock(block)));
    return false;
}

bool OvPbStreamParser::nextBlock(QByteArray &block)
{
    if (m_blocks.isEmpty())
        return false;
    block = m_blocks.dequeue();
    return true;
}

qint64 OvPbStreamParser::bufferedBytes() const
{
    qint64 bytes = qint64(m_buffer.capacity());
    for (const QByteArray &block: m_blocks)
        bytes += block.size();
    return bytes;
}

/*
 * Feeds length-prefixed protobuf blocks to OvPbStreamParser in differing cuts and checks what
 * comes out, what is logged and how much stays buffered. A block is a four-byte length, highest
 * byte first, followed by that many payload bytes. Bytes enter through addData, complete blocks
 * wait in a queue, and drain or nextBlock takes them out in arrival order. Parsers are local to
 * each test, so no stream state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "connection/connection_eventblocks.h"
#include "connection/ovpbstreamparser.h"
#include "support/messagecapture.h"

namespace {

// Everything the parser yields, as (type, seqNumber); a bad block as (-1, 0).
std::vector<std::pair<int, quint32>> drain(OvPbStreamParser &parser)
{
    std::vector<std::pair<int, quint32>> taken;
    // Ends only because nextMessage uses up a block even when it returns false; a bad block left
    // in the queue would loop here forever.
    while (parser.hasPendingBlocks()) {
        pb::Message message;
        if (parser.nextMessage(message))
            taken.emplace_back(int(message.type()), message.seqnumber());
        else
            taken.emplace_back(-1, 0u);
    }
    return taken;
}

QByteArray threeBlocks()
{
    return initialBlock(500) + pingBlock(501) + statusBlock(17, 0, 502);
}

// Distinct sequence numbers make a lost, repeated or swapped block show up in the comparison, not
// just a wrong count.
const std::vector<std::pair<int, quint32>> kThree{{0, 500u}, {1, 501u}, {4, 502u}};

} // namespace

TEST(PbStreamParser, BlockSplitOverThreeReadsYieldsOneMessageAfterTheThird)
{
    const QByteArray block = statusBlock(17, 0);
    // The header plus half the payload, so the three reads end inside the length, inside the
    // payload and at the block's end.
    const int half = 4 + (block.size() - 4) / 2;
    OvPbStreamParser parser;
    parser.addData(block.left(2));
    EXPECT_FALSE(parser.hasPendingBlocks());
    parser.addData(block.mid(2, half - 2));
    EXPECT_FALSE(parser.hasPendingBlocks());
    parser.addData(block.mid(half));
    EXPECT_EQ(drain(parser), (std::vector<std::pair<int, quint32>>{{4, 2u}}));
}

TEST(PbStreamParser, ThreeBlocksInOneReadComeOutInOrder)
{
    OvPbStreamParser parser;
    EXPECT_EQ(parser.addData(threeBlocks()), OvPbStreamParser::Accepted);
    EXPECT_EQ(drain(parser), kThree);
}

TEST(PbStreamParser, EverySplitOfThreeBlocksDecodesAlike)
{
    const QByteArray stream = threeBlocks();
    // Both ends are included, so one of the two reads is empty at split 0 and at split == size.
    for (int split = 0; split <= stream.size(); ++split) {
        OvPbStreamParser parser;
        parser.addData(stream.left(split));
        // Draining between the reads checks that taking finished messages leaves the partial block
        // behind them intact.
        std::vector<std::pair<int, quint32>> taken = drain(parser);
        parser.addData(stream.mid(split));
        for (const auto &message: drain(parser))
            taken.push_back(message);
        EXPECT_EQ(taken, kThree) << "split at " << split;
    }

    OvPbStreamParser bytewise;
    std::vector<std::pair<int, quint32>> taken;
    for (char byte: stream) {
        bytewise.addData(QByteArray(1, byte));
        for (const auto &message: drain(bytewise))
            taken.push_back(message);
    }
    EXPECT_EQ(taken, kThree);
}

TEST(PbStreamParser, BadBlockIsLoggedByLengthAndHexAndTheBlocksBehindItStay)
{
    const QByteArray secret("password=Pw-8f3Zq!secret-key");
    TestMessageCapture capture;
    OvPbStreamParser parser;
    parser.addData(eventBlock(QByteArray()) + eventBlock(secret) + pingBlock(7));
    EXPECT_EQ(drain(parser), (std::vector<std::pair<int, quint32>>{{-1, 0u}, {-1, 0u}, {1, 7u}}));

    ASSERT_EQ(capture.count(QStringLiteral("Error parsing PB block: ")), 2) << capture.all().toStdString();
    EXPECT_TRUE(capture.contains(QStringLiteral("Error parsing PB block: 0 bytes.")));
    // The secret is 28 bytes long, so the line holds "28 bytes", then 32 hex digits for its first
    // 16 bytes, then the dots.
    EXPECT_TRUE(capture.contains(QStringLiteral("Error parsing PB block: %1 bytes, %2....")
                                     .arg(secret.size())
                                     .arg(QLatin1String(secret.left(16).toHex()))))
        << capture.all().toStdString();
    EXPECT_FALSE(capture.contains(QStringLiteral("Pw-8f3Zq!")));
}

TEST(PbStreamParser, OversizedLengthBreaksTheStreamWithoutBuffering)
{
    OvPbStreamParser parser;
    // Two good blocks before the header are still cut.
    QByteArray data = pingBlock(1) + pingBlock(2);
    // The explicit length appends exactly the four header bytes, with no payload after them.
    data.append("\x7f\xff\xff\xf0", 4);
    EXPECT_EQ(parser.addData(data), OvPbStreamParser::BlockTooLarge);
    EXPECT_EQ(parser.oversizedLength(), 0x7FFFFFF0u);
    EXPECT_EQ(drain(parser).size(), 2u);
    // The error is sticky: later reads are refused too, and the roughly 1 MB offered here must not
    // pile up.
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(parser.addData(QByteArray(1024, 'x')), OvPbStreamParser::BlockTooLarge);
    EXPECT_LT(parser.bufferedBytes(), 1024);

    // The limit itself is a length the format allows.
    OvPbStreamParser atLimit;
    const quint32 limit = OvPbStreamParser::kMaxBlockSize;
    // For a limit of 0x01020304 the bytes would be 01 02 03 04.
    const char header[4] = {char(limit >> 24), char(limit >> 16), char(limit >> 8), char(limit)};
    EXPECT_EQ(atLimit.addData(QByteArray(header, 4)), OvPbStreamParser::Accepted);
}

TEST(PbStreamParser, ClearDropsThePartialBlockAndKeepsQueuedOnes)
{
    OvPbStreamParser parser;
    // Four header bytes and one payload byte. Were they to survive clear(), the start of ping 4
    // would be taken as the rest of ping 9.
    const QByteArray partial = pingBlock(9).left(5);
    parser.addData(pingBlock(3) + partial);
    parser.clear();
    parser.addData(pingBlock(4));
    EXPECT_EQ(drain(parser), (std::vector<std::pair<int, quint32>>{{1, 3u}, {1, 4u}}));
}

TEST(PbStreamParser, BufferHoldsNoMoreThanThePendingBlockAndOneRead)
{
    // A large block fed in small reads behind many small blocks: the consumed
    // front must not pile up.
    const QByteArray big = eventBlock(QByteArray(200000, 'z'));
    QByteArray stream;
    for (int i = 0; i < 2000; ++i)
        stream += pingBlock(quint32(i + 1));
    stream += big;
    TestMessageCapture capture;
    OvPbStreamParser parser;
    qint64 peak = 0;
    const int read = 1000;
    for (int offset = 0; offset < stream.size(); offset += read) {
        parser.addData(stream.mid(offset, read));
        drain(parser);
        peak = qMax(peak, parser.bufferedBytes());
    }
    // The big block is 200004 bytes with its header, so the bound is 2 * (200004 + 1000) = 402008.
    EXPECT_LT(peak, 2 * (big.size() + read));
}

TEST(PbStreamParser, TheBufferOfALargeBlockIsGivenBackOnceTheBlockIsCut)
{
    const QByteArray big = eventBlock(QByteArray(20 * 1024 * 1024, 'z'));
    OvPbStreamParser parser;
    const int read = 64 * 1024;
    for (int offset = 0; offset < big.size(); offset += read)
        parser.addData(big.mid(offset, read));
    QByteArray block;
    ASSERT_TRUE(parser.nextBlock(block));
    // nextBlock hands out the payload alone, without the four length bytes.
    EXPECT_EQ(block.size(), big.size() - 4);
    block.clear();
    EXPECT_LT(parser.bufferedBytes(), 4 * 1024 * 1024);
}

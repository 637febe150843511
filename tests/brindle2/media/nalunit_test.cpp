/*
 * Tests the NAL unit helpers: the search for start codes, the insertion and removal of emulation
 * prevention bytes, and the reading and writing of whole units. Fixed byte patterns pin down the
 * edge cases, random data checks that escaping can be undone, and real x264 streams serve as an
 * independent reference. The small helpers at the top wrap the pointer-based calls so that the
 * tests can compare byte arrays.
 */
#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <random>
#include <vector>

#include "foundation/ovlog.h"
#include "media/nalunit.h"
#include "media_teststreams.h"

namespace {

// Takes ints so that values above 0x7F can be listed without a cast for each one.
QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray out;
    for (int b: list)
        out.append(char(b));
    return out;
}

const quint8 *u8(const QByteArray &a)
{
    // The pointer is valid only while the array lives unchanged. Repeated calls on such an array
    // give the same address, which the pointer comparisons below rely on.
    return reinterpret_cast<const quint8 *>(a.constData());
}

QByteArray escape(const QByteArray &in)
{
    // Escaping adds at most one byte for every two input bytes, so this room is always enough and
    // -1 would point to a real error.
    std::vector<quint8> out(size_t(in.size()) * 2 + 8);
    const int n = NALUnit::escapeNAL(u8(in), u8(in) + in.size(), out.data(), out.size());
    EXPECT_GE(n, 0);
    return QByteArray(reinterpret_cast<const char *>(out.data()), n);
}

QByteArray unescape(const QByteArray &in)
{
    // Unescaping never makes data longer; the extra byte keeps the buffer from being empty for
    // empty input.
    std::vector<quint8> out(size_t(in.size()) + 1);
    const int n = NALUnit::unescapeNAL(u8(in), u8(in) + in.size(), out.data(), out.size());
    EXPECT_GE(n, 0);
    EXPECT_LE(n, in.size());
    return QByteArray(reinterpret_cast<const char *>(out.data()), n);
}

TEST(NalStartCodeTest, FindsCodesAndNeverLeavesTheRange)
{
    const QByteArray longCode = bytes({0, 0, 0, 1, 0x65});
    EXPECT_EQ(NALUnit::findNextNAL(u8(longCode), u8(longCode) + 5), u8(longCode) + 4);
    // The range ends right behind the 01 byte. With true the result includes the extra leading
    // zero and is offset 0, with false it is the plain 00 00 01 at offset 1.
    EXPECT_EQ(NALUnit::findNALWithStartCode(u8(longCode), u8(longCode) + 4, true), u8(longCode));
    EXPECT_EQ(NALUnit::findNALWithStartCode(u8(longCode), u8(longCode) + 4, false), u8(longCode) + 1);
    // Stepping back from offset 4 crosses the whole code. With a lower bound of 1 it stops there,
    // and from offset 3, where no 00 00 01 ends, the pointer comes back unchanged.
    EXPECT_EQ(NALUnit::stepBackOverStartCode(u8(longCode) + 4, u8(longCode)), u8(longCode));
    EXPECT_EQ(NALUnit::stepBackOverStartCode(u8(longCode) + 4, u8(longCode) + 1), u8(longCode) + 1);
    EXPECT_EQ(NALUnit::stepBackOverStartCode(u8(longCode) + 3, u8(longCode)), u8(longCode) + 3);

    // Neither 00 00 02 nor two zeros at the end form a start code; "not found" is reported as the
    // end of the range.
    const QByteArray none = bytes({0x65, 0x88, 0, 0, 2, 0, 0});
    EXPECT_EQ(NALUnit::findNextNAL(u8(none), u8(none) + none.size()), u8(none) + none.size());
    EXPECT_EQ(NALUnit::findNALWithStartCode(u8(none), u8(none) + none.size(), true), u8(none) + none.size());

    // A 00 00 01 that the range cuts after its first two bytes is not found,
    // and the search reads nothing behind the range (checked under ASan with
    // a buffer of exactly the range).
    for (int size = 0; size <= 4; ++size) {
        std::vector<quint8> exact(size_t(size), 0);
        const quint8 *end = exact.data() + size;
        EXPECT_EQ(NALUnit::findNextNAL(exact.data(), end), end);
    }
    // The byte before 00 00 01 is 7 and not zero, so there is nothing more to include and the code
    // starts at offset 1.
    std::vector<quint8> withCode = {7, 0, 0, 1};
    EXPECT_EQ(NALUnit::findNALWithStartCode(withCode.data(), withCode.data() + 4, true), withCode.data() + 1);
}

TEST(NalEscapeTest, EscapesAndUnescapesTheKnownPatterns)
{
    struct Case
    {
        QByteArray raw;
        QByteArray escaped;
    };
    // After two zeros, a byte of 0 to 3 gets an 03 in front of it, and the count of zeros starts
    // again. The five zeros of the first case therefore become 00 00 03 00 00 03 00. Two zeros at
    // the very end, as in the fifth case, need nothing because no byte follows.
    const Case cases[] = {
        {bytes({0x65, 0, 0, 0, 0, 0}), bytes({0x65, 0, 0, 3, 0, 0, 3, 0})},
        {bytes({0x65, 0, 0, 1, 0, 2}), bytes({0x65, 0, 0, 3, 1, 0, 2})},
        {bytes({0x65, 0, 0, 0, 1}), bytes({0x65, 0, 0, 3, 0, 1})},
        {bytes({0x65, 0, 0, 3}), bytes({0x65, 0, 0, 3, 3})},
        {bytes({0x65, 0, 0, 4, 0, 0}), bytes({0x65, 0, 0, 4, 0, 0})},
        {bytes({0x65}), bytes({0x65})},
    };
    for (const Case &c: cases) {
        EXPECT_EQ(escape(c.raw).toHex(), c.escaped.toHex());
        EXPECT_EQ(unescape(c.escaped).toHex(), c.raw.toHex());
    }
    // An 03 before a byte above 3, or as the last byte, stays.
    EXPECT_EQ(unescape(bytes({0, 0, 3, 4})).toHex(), bytes({0, 0, 3, 4}).toHex());
    EXPECT_EQ(unescape(bytes({0x65, 0, 0, 3})).toHex(), bytes({0x65, 0, 0, 3}).toHex());
}

TEST(NalEscapeTest, TooSmallDestinationGivesMinusOne)
{
    // Escapes to eight bytes, so room for 0 to 7 must fail and room for exactly 8 must do.
    const QByteArray raw = bytes({0x65, 0, 0, 0, 0, 0});
    std::vector<quint8> out(8);
    for (size_t room = 0; room < 8; ++room)
        EXPECT_EQ(NALUnit::escapeNAL(u8(raw), u8(raw) + raw.size(), out.data(), room), -1) << room;
    EXPECT_EQ(NALUnit::escapeNAL(u8(raw), u8(raw) + raw.size(), out.data(), 8), 8);
    // Loses its 03 and becomes 65 00 00 00 07, which is five bytes: room for four fails although
    // most of the data would fit.
    const QByteArray escaped = bytes({0x65, 0, 0, 3, 0, 7});
    EXPECT_EQ(NALUnit::unescapeNAL(u8(escaped), u8(escaped) + escaped.size(), out.data(), 4), -1);
    EXPECT_EQ(NALUnit::unescapeNAL(u8(escaped), u8(escaped) + escaped.size(), out.data(), 5), 5);
}

TEST(NalEscapeTest, RandomUnitsRoundTripAndEscapedFormHasNoStartCode)
{
    // The fixed seed gives the same units on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (int round = 0; round < 2000; ++round) {
        QByteArray raw;
        const int size = 1 + int(rng() % 40);
        // About a quarter of the bytes are drawn from 0 to 3. With evenly spread bytes, two zeros
        // before a small value would hardly ever occur.
        for (int i = 0; i < size; ++i)
            raw.append(char(rng() % 4 == 0 ? rng() % 4 : rng()));
        const QByteArray escaped = escape(raw);
        ASSERT_EQ(unescape(escaped).toHex(), raw.toHex());
        // Two zeros may be followed by 03, the escape byte itself, but not by 0, 1 or 2.
        for (int i = 2; i < escaped.size(); ++i)
            ASSERT_FALSE(escaped[i - 2] == 0 && escaped[i - 1] == 0 && quint8(escaped[i]) <= 2) << raw.toHex().constData();
    }
}

TEST(NalEscapeTest, EveryX264UnitUnescapesAndReEscapesToItself)
{
    // The totals guard against an empty pass: without streams or without escaped bytes the loop
    // would prove nothing.
    int units = 0;
    int escapes = 0;
    for (const mediatest::Stream &stream: mediatest::x264Streams()) {
        for (const mediatest::Unit &unit: mediatest::splitAnnexB(stream.bytes)) {
            const QByteArray raw = unescape(unit.bytes);
            escapes += unit.bytes.size() - raw.size();
            // The encoder did its own escaping, so equality checks escapeNAL against another
            // implementation and not just against unescapeNAL.
            ASSERT_EQ(escape(raw), unit.bytes) << stream.name.toStdString() << " unit at " << unit.offset;
            ++units;
        }
    }
    EXPECT_GT(units, 100);
    EXPECT_GT(escapes, 0); // the streams do exercise emulation prevention
}

TEST(NalUnitTest, DecodeBufferAndSerialize)
{
    // The 03 is dropped on decoding, which leaves the five bytes 67 00 00 01 42.
    const QByteArray escaped = bytes({0x67, 0, 0, 3, 1, 0x42});
    NALUnit unit;
    EXPECT_EQ(unit.decodeBuffer(u8(escaped), u8(escaped) + escaped.size()), 5);
    EXPECT_EQ(unit.decodedSize, 5);
    EXPECT_EQ(unit.deserialize(unit.decoded, unit.decoded + unit.decodedSize), 0);
    // 0x67 is 0 11 00111 in binary: forbidden bit 0, reference idc 3, type 7.
    EXPECT_EQ(unit.nal_ref_idc, 3);
    EXPECT_EQ(unit.nal_unit_type, 7);

    std::vector<quint8> out(16, 0xEE);
    EXPECT_EQ(unit.serializeBuffer(out.data(), out.data() + 3, true), -1);
    // Ten bytes are four of start code and six of unit, the 03 having been put back. That is also
    // why serializeBody fails below with room for five.
    EXPECT_EQ(unit.serializeBuffer(out.data(), out.data() + out.size(), true), 10);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out.data()), 10).toHex(), QByteArray("0000000167000003") + "0142");
    EXPECT_EQ(unit.serializeBody(out.data(), 5), -1);
    // Writes just a three-byte start code and the header byte, without the decoded body.
    EXPECT_EQ(unit.serialize(out.data()), 4);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out.data()), 4).toHex(), QByteArray("00000167"));

    NALUnit empty;
    // Nothing was decoded, so not even a start code is written. An empty range gives deserialize
    // the result 2, as does the delimiter below when its second byte is cut off.
    EXPECT_EQ(empty.serializeBuffer(out.data(), out.data() + out.size(), true), 0);
    EXPECT_EQ(empty.deserialize(out.data(), out.data()), 2);

    AccessUnitDelimiter aud;
    // 0x50 is 010 1 0000: the top three bits are the picture type 2, followed by the stop bit and
    // padding. Written back, it is the fifth byte, behind the start code and the header.
    const QByteArray audBytes = bytes({0x09, 0x50});
    EXPECT_EQ(aud.deserialize(u8(audBytes), u8(audBytes) + 2), 0);
    EXPECT_EQ(aud.primary_pic_type, 2);
    EXPECT_EQ(aud.serialize(out.data()), 5);
    EXPECT_EQ(out[4], 0x50);
    EXPECT_EQ(aud.deserialize(u8(audBytes), u8(audBytes) + 1), 2);

    EXPECT_EQ(NALUnit::trailingBitCount(0x80), 8);
    EXPECT_EQ(NALUnit::trailingBitCount(0x01), 1);
    // Counts the lowest set bit and the zeros below it: 0x14 is 00010100, which ends in 100 and so
    // gives 3. A byte without a set bit gives 0.
    EXPECT_EQ(NALUnit::trailingBitCount(0x14), 3);
    EXPECT_EQ(NALUnit::trailingBitCount(0x00), 0);
}

TEST(NalUnitTest, SetForbiddenBitIsLoggedAndParsed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path() + QStringLiteral("/nal");
    // The log is a process-wide instance, so it has to be directed at the temporary folder before
    // the header is parsed.
    ASSERT_TRUE(OvLog::instance()->create(base, 1 << 20, 1, OV_LOG_WARNING));
    // 0xE7 is 1 11 00111, which is 0x67 with the forbidden bit set. Parsing goes on and gives the
    // same idc and type; the bit only causes the warning.
    const quint8 header[2] = {0xE7, 0x42};
    NALUnit unit;
    EXPECT_EQ(unit.deserialize(header, header + 2), 0);
    EXPECT_EQ(unit.nal_unit_type, 7);
    EXPECT_EQ(unit.nal_ref_idc, 3);
    OvLog::instance()->setLogLevel(OV_LOG_UNKNOWN);
    QFile file(base + QStringLiteral(".log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    EXPECT_TRUE(log.contains("(WARNING): Invalid forbidden_zero_bit for nal unit 7\r\n")) << log.constData();
}

} // namespace

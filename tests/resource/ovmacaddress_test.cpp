/*
 * Checks the parsing of hardware addresses from text, their printing and their order. The address
 * class is lenient and keeps what it could read, while parseMac() also reports failure by
 * returning null, so callers who must tell a bad address from a zero one need the latter.
 */
#include <gtest/gtest.h>

#include "resource/ovmacaddress.h"

TEST(OvMacAddressTest, ParsesTheThreeFormsAndPrintsUpperCaseWithDashes)
{
    struct Case { const char *text; const char *expected; };
    const Case cases[] = {
        {"00-1a-2b-3c-4d-5e", "00-1A-2B-3C-4D-5E"},
        {"00:1A:2B:3C:4D:5E", "00-1A-2B-3C-4D-5E"},
        {"001A2B3C4D5E", "00-1A-2B-3C-4D-5E"},
        {"001a2b3c4d5e", "00-1A-2B-3C-4D-5E"},
        {"0-1-2-3-4-5", "00-01-02-03-04-05"},
        {"0:1:2:3:4:5", "00-01-02-03-04-05"},
        {"00-1A-2B-3C-4D-5E-6F", "00-1A-2B-3C-4D-5E"},
        {"00-1A-2B-3C-4D-5 trailing", "00-1A-2B-3C-4D-05"},
        // A failed parse keeps the groups read before the failure.
        {"00:11:22", "00-11-00-00-00-00"},
        {"zz:11:22:33:44:55", "00-00-00-00-00-00"},
        {"00-1A-2B-3C-4D-5x", "00-1A-2B-3C-4D-00"},
        // Without a separator: pairs, a missing or malformed one gives 0.
        {"0011223344", "00-11-22-33-44-00"},
        {"00zz22334455", "00-00-22-33-44-55"},
        {"", "00-00-00-00-00-00"},
    };
    for (const Case &c: cases)
        EXPECT_EQ(OvMacAddress(QLatin1String(c.text)).toString(), QLatin1String(c.expected)) << c.text;
    EXPECT_TRUE(OvMacAddress().isNull());
    EXPECT_EQ(OvMacAddress(QStringLiteral("001122aabbcc")), OvMacAddress(QStringLiteral("00-11-22-AA-BB-CC")));
}

TEST(OvMacAddressTest, ParseMacReportsFailureAndKeepsTheGroupsReadSoFar)
{
    // The 0xEE filling shows which bytes the parser touched: the third group fails here for lack
    // of a separator after it, and its byte stays as it was.
    quint8 bytes[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(parseMac(QStringLiteral("00-1A-2B"), bytes, '-'), nullptr);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x1A);
    EXPECT_EQ(bytes[2], 0xEE) << "the failing group is not stored";

    quint8 good[6] = {};
    EXPECT_EQ(parseMac(QStringLiteral("0-1-2-3-4-5"), good, '-'), good);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(good[i], i);
    EXPECT_EQ(parseMac(QStringLiteral("00:1A:2B:3C:4D:5E"), good, '-'), nullptr) << "wrong separator";
}

TEST(OvMacAddressTest, BytesOrderAndText)
{
    const quint8 raw[6] = {0, 26, 43, 60, 77, 94};
    EXPECT_EQ(macToString(raw), QStringLiteral("00-1A-2B-3C-4D-5E"));

    // The first byte weighs most: 01 at index 4 outranks FF at index 5.
    OvMacAddress a(QStringLiteral("00-00-00-00-00-FF"));
    OvMacAddress b(QStringLiteral("00-00-00-00-01-00"));
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    // As a signed number 0x80 would be -128 and sort below 01; unsigned it is 128 and sorts above.
    a.setByte(4, 0x80);
    EXPECT_EQ(a.byteAt(4), 0x80);
    EXPECT_TRUE(b < a) << "bytes compare unsigned";
    EXPECT_EQ(a.data()[5], 0xFF);
}

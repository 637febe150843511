#include <gtest/gtest.h>

#include "resource/ovmacaddress.h"

TEST(OvMacAddressTest, ParsesTheThreeFormsAndPrintsUpperCaseWithDashes)
{
    struct Case { const char *text; const char *expected; };
    const Case cases[] = {
        {"00-11-22-aa-bb-cc", "00-11-22-AA-BB-CC"},
        {"00:11:22:AA:BB:CC", "00-11-22-AA-BB-CC"},
        {"001122aabbcc", "00-11-22-AA-BB-CC"},
        {"", "00-00-00-00-00-00"},
        {"00:11:22", "00-00-00-00-00-00"},
        {"zz:11:22:33:44:55", "00-00-00-00-00-00"},
        {"0011223344", "00-00-00-00-00-00"},
    };
    for (const Case &c: cases)
        EXPECT_EQ(OvMacAddress(QLatin1String(c.text)).toString(), QLatin1String(c.expected)) << c.text;
    EXPECT_TRUE(OvMacAddress().isNull());
    EXPECT_EQ(OvMacAddress(QStringLiteral("001122aabbcc")), OvMacAddress(QStringLiteral("00-11-22-AA-BB-CC")));
}

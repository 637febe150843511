/*
 * Checks resolveAddress() by its results and by its lookup counter, which must stand still for
 * numeric text and rise by one for a name.
 */
#include <gtest/gtest.h>

#include "network/ovresolveaddress.h"

TEST(OvResolveAddress, NumericFormsNeedNoLookup)
{
    struct Case { const char *text; const char *expected; };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"10.0.0.7", "10.0.0.7"},
        {"10.1", "10.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
    };
    const int before = resolveAddressLookupCountForTest();
    for (const Case &c: cases)
        EXPECT_EQ(resolveAddress(QLatin1String(c.text)), QHostAddress(QLatin1String(c.expected))) << c.text;
    EXPECT_EQ(resolveAddressLookupCountForTest(), before);
}

TEST(OvResolveAddress, NamesGoThroughTheLookup)
{
    const int before = resolveAddressLookupCountForTest();
    EXPECT_EQ(resolveAddress(QStringLiteral("localhost")), QHostAddress(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(resolveAddressLookupCountForTest(), before + 1);
    EXPECT_TRUE(resolveAddress(QString()).isNull());
    EXPECT_TRUE(resolveAddress(QStringLiteral("nosuch.invalid")).isNull());
}

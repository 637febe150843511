#include <gtest/gtest.h>

#include "network/ovresolveaddress.h"

TEST(OvResolveAddress, ResolvesDottedAddressesWithoutALookup)
{
    EXPECT_EQ(resolveAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(resolveAddress(QStringLiteral("localhost")).protocol(), QAbstractSocket::IPv4Protocol);
}

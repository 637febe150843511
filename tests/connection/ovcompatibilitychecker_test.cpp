#include <gtest/gtest.h>

#include "connection/ovcompatibilitychecker.h"

namespace {

const OvSoftwareVersion kKorvel(2, 1, 0, 5225);
const OvSoftwareVersion kServer20(2, 0, 3, 1);

} // namespace

TEST(OvCompatibilityChecker, ShortVersionsAndRowsOfEitherSide)
{
    const OvCompatibilityChecker empty({});
    EXPECT_TRUE(empty.isCompatible(QStringLiteral("Korvel"), kKorvel, QStringLiteral("VTS"), OvSoftwareVersion(2, 1, 7, 100)))
        << "equal major and minor need no row";
    EXPECT_FALSE(empty.isCompatible(QStringLiteral("Korvel"), kKorvel, QStringLiteral("VTS"), kServer20));

    const OvCompatibilityChecker oneRow({OvCompatibilityItem(QStringLiteral("2.1"), QStringLiteral("Korvel"),
                                                             QStringLiteral("2.0"))});
    EXPECT_TRUE(oneRow.isCompatible(QStringLiteral("Korvel"), kKorvel, QStringLiteral("VTS"), kServer20));
    EXPECT_TRUE(oneRow.isCompatible(QStringLiteral("VTS"), kServer20, QStringLiteral("Korvel"), kKorvel))
        << "found under the second component";
    EXPECT_FALSE(oneRow.isCompatible(QStringLiteral("Other"), kKorvel, QStringLiteral("VTS"), kServer20))
        << "a row speaks for its own component only";
    EXPECT_FALSE(oneRow.isCompatible(QStringLiteral("korvel"), kKorvel, QStringLiteral("VTS"), kServer20))
        << "names are case-sensitive";

    const OvCompatibilityChecker longVersion({OvCompatibilityItem(QStringLiteral("2.1.0"), QStringLiteral("Korvel"),
                                                                  QStringLiteral("2.0"))});
    EXPECT_FALSE(longVersion.isCompatible(QStringLiteral("Korvel"), kKorvel, QStringLiteral("VTS"), kServer20))
        << "looked-up versions always have two numbers";
}

TEST(OvCompatibilityChecker, DuplicatesCollapseAndTheHashFollowsItsFormula)
{
    const OvCompatibilityItem item(QStringLiteral("2.1"), QStringLiteral("Korvel"), QStringLiteral("2.0"));
    EXPECT_EQ(OvCompatibilityChecker({item, item}).size(), 1);
    EXPECT_EQ(OvCompatibilityChecker({item, OvCompatibilityItem(QStringLiteral("2.1"), QStringLiteral("VTS"),
                                                                QStringLiteral("2.0"))})
                  .size(),
              2);
    EXPECT_EQ(qHash(item), qHash(QStringLiteral("2.0")) * 11u + qHash(QStringLiteral("Korvel")) * 7u
                               + qHash(QStringLiteral("2.1")));
    EXPECT_NE(item, OvCompatibilityItem(QStringLiteral("2.0"), QStringLiteral("Korvel"), QStringLiteral("2.1")));
}

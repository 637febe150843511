/*
 * Checks the foundation helpers mainly at their edges: path cleaning, small text functions,
 * recursive deletion, disk and timer queries, error texts, lens conversion, CPU flags and colour
 * parsing. The tests share no fixture and don't build on one another. Two of them change state
 * that belongs to the whole process, errno and the QT_NO_CPU_FEATURE variable, and the variable is
 * put back at the end of its test.
 */
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/ovsystemutils.h"

TEST(OvSystemUtils, PathsAreCleaned)
{
    // Backslashes become slashes, doubled separators collapse, "x\.." cancels out and the trailing
    // separator goes. By the same last rule a lone "/" becomes empty.
    EXPECT_EQ(ovCleanPath(QStringLiteral("C:\\apps\\\\data\\.\\x\\..\\log\\")), QStringLiteral("C:/apps/data/log"));
    EXPECT_EQ(ovCleanPath(QStringLiteral("/")), QString());
    EXPECT_EQ(ovCleanPath(QStringLiteral("/a//b/")), QStringLiteral("/a/b"));
    EXPECT_EQ(ovSlashTerminatedPath(QStringLiteral("a\\b")), QStringLiteral("a/b/"));
    EXPECT_EQ(ovSlashTerminatedPath(QStringLiteral("a/")), QStringLiteral("a/"));
}

TEST(OvSystemUtils, TextHelpers)
{
    EXPECT_EQ(ovDigitsInNumber(0), 1);
    EXPECT_EQ(ovDigitsInNumber(9), 1);
    EXPECT_EQ(ovDigitsInNumber(10), 2);
    EXPECT_EQ(ovDigitsInNumber(4294967295u), 10);

    // An equals sign in first place has no key before it and yields nothing, just like a text
    // without one. Otherwise the first sign splits, so later ones stay in the value.
    EXPECT_EQ(ovValueAfterEquals(QStringLiteral("=x")), QString());
    EXPECT_EQ(ovValueAfterEquals(QStringLiteral("nothing")), QString());
    EXPECT_EQ(ovValueAfterEquals(QStringLiteral("k=v=w")), QStringLiteral("v=w"));

    EXPECT_EQ(ovLeftPadded(QStringLiteral("7"), 3, '0'), QStringLiteral("007"));
    // The width is a minimum: longer text is returned whole, not cut.
    EXPECT_EQ(ovLeftPadded(QStringLiteral("1234"), 3, '0'), QStringLiteral("1234"));

    const QString text = QStringLiteral("realm=\"cams\", nonce=\"abc");
    EXPECT_EQ(ovExtractQuotedValue(text, QStringLiteral("realm")), QStringLiteral("cams"));
    // With the closing quote missing, the value runs to the end of the text.
    EXPECT_EQ(ovExtractQuotedValue(text, QStringLiteral("nonce")), QStringLiteral("abc"));
    EXPECT_EQ(ovExtractQuotedValue(text, QStringLiteral("Realm")), QString());
    EXPECT_EQ(ovExtractQuotedValue(QStringLiteral("key only"), QStringLiteral("key")), QString());
}

TEST(OvSystemUtils, RemoveDirRecursiveRemovesTreeButNotLinkTargets)
{
    QTemporaryDir outside;
    QTemporaryDir tree;
    ASSERT_TRUE(outside.isValid() && tree.isValid());
    QFile precious(outside.path() + QStringLiteral("/precious"));
    ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
    precious.close();

    const QString root = tree.path() + QStringLiteral("/root");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/sub/.hidden")));
    QFile f(root + QStringLiteral("/sub/.hidden/file"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::link(outside.path(), root + QStringLiteral("/sub/link")));
    // QFile::exists() follows links and reports a dangling one as absent. The removal must still
    // delete it, or the directory holding it would not be empty and could not be removed.
    ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/gone"), root + QStringLiteral("/dangling")));

    EXPECT_TRUE(ovRemoveDirRecursive(root));
    EXPECT_FALSE(QFileInfo::exists(root));
    // The link to the outside directory was deleted as a link, without descending into its target.
    EXPECT_TRUE(QFile::exists(precious.fileName()));
    // A directory that is already gone counts as success.
    EXPECT_TRUE(ovRemoveDirRecursive(tree.path() + QStringLiteral("/does-not-exist")));
}

TEST(OvSystemUtils, DiskSpaceAndTimers)
{
    EXPECT_GT(ovDiskTotalSpace(QDir::tempPath()), 0);
    EXPECT_GE(ovDiskFreeSpace(QDir::tempPath()), 0);
    EXPECT_LE(ovDiskFreeSpace(QDir::tempPath()), ovDiskTotalSpace(QDir::tempPath()));
    // A failed query gives -1, which keeps it apart from a full disk's 0.
    EXPECT_EQ(ovDiskFreeSpace(QStringLiteral("/no/such/volume/path")), -1);

    const quint64 a = usecTimer();
    const quint64 b = usecTimer();
    EXPECT_GE(b, a);
    const int offset = ovCurrentTimeZoneOffset();
    // The offset is in seconds, and time zones lie within 14 hours of UTC.
    EXPECT_GE(offset, -14 * 3600);
    EXPECT_LE(offset, 14 * 3600);

    for (int i = 0; i < 1000; ++i) {
        // The upper bound is exclusive, so only -3 to 2 may come up.
        const int r = ovRandomInRange(-3, 3);
        EXPECT_GE(r, -3);
        EXPECT_LT(r, 3);
        const double f = ovRandomFraction();
        EXPECT_GE(f, 0.0);
        EXPECT_LT(f, 1.0);
    }
}

TEST(OvSystemUtils, SystemErrorText)
{
    EXPECT_EQ(systemErrorText(ENOENT), QStringLiteral("No such file or directory"));
    // Set directly before the call, since any library call in between may change errno.
    errno = EACCES;
    EXPECT_EQ(lastSystemErrorText(), QStringLiteral("Permission denied"));
}

TEST(OvSystemUtils, AnglesAndLenses)
{
    // The lens formula is half the frame width over the tangent of half the angle: 18 / tan(45°) =
    // 18.
    EXPECT_NEAR(ovDegreesToRadians(180.0), M_PI, 1e-12);
    EXPECT_NEAR(ovRadiansToDegrees(M_PI / 2), 90.0, 1e-12);
    // A 90-degree field of view is an 18 mm lens on a 36 mm frame.
    EXPECT_NEAR(ovFieldOfViewToFocalLength35(M_PI / 2), 18.0, 1e-9);
    EXPECT_NEAR(ovFocalLength35ToFieldOfView(18.0), M_PI / 2, 1e-9);
}

TEST(OvSystemUtils, CpuFeaturesHonourEnvironmentSubstringRule)
{
    const QByteArray saved = qgetenv("QT_NO_CPU_FEATURE");
    qunsetenv("QT_NO_CPU_FEATURE");
    const unsigned int all = ovDetectCPUFeaturesUncachedForTest();
#if defined(__x86_64__)
    EXPECT_EQ(all & (OV_CPU_MMX | OV_CPU_SSE | OV_CPU_SSE2 | OV_CPU_CMOV),
              unsigned(OV_CPU_MMX | OV_CPU_SSE | OV_CPU_SSE2 | OV_CPU_CMOV));
    EXPECT_EQ(all & (OV_CPU_MMXEXT | OV_CPU_MMX3DNOW | OV_CPU_IWMMXT | OV_CPU_NEON), 0u);
#endif
    qputenv("QT_NO_CPU_FEATURE", "sse2");
    const unsigned int cut = ovDetectCPUFeaturesUncachedForTest();
    // A feature is switched off when its name occurs anywhere in the variable. "sse2" contains
    // "sse", so both flags go, while MMX keeps its earlier state.
    EXPECT_EQ(cut & (OV_CPU_SSE | OV_CPU_SSE2), 0u);
    EXPECT_EQ(cut & OV_CPU_MMX, all & OV_CPU_MMX);
    qputenv("QT_NO_CPU_FEATURE", "avx mmx");
    EXPECT_EQ(ovDetectCPUFeaturesUncachedForTest() & (OV_CPU_AVX | OV_CPU_MMX), 0u);
    // A null array means the variable was not set, which differs from set but empty, so it is
    // removed again rather than written back.
    if (saved.isNull())
        qunsetenv("QT_NO_CPU_FEATURE");
    else
        qputenv("QT_NO_CPU_FEATURE", saved);
    EXPECT_EQ(ovDetectCPUFeatures(), ovDetectCPUFeatures());
}

TEST(OvSystemUtils, ParseColor)
{
    const QColor fallback(1, 2, 3);
    // Surrounding blanks are ignored, and three numbers give an opaque colour with alpha 255.
    EXPECT_EQ(ovParseColor(QStringLiteral("  QColor(10, 20, 30) "), fallback), QColor(10, 20, 30, 255));
    EXPECT_EQ(ovParseColor(QStringLiteral("QColor(10, 20, 30, 40)"), fallback), QColor(10, 20, 30, 40));
    // Too few numbers, or one that isn't a number, give the fallback rather than a partly filled
    // colour.
    EXPECT_EQ(ovParseColor(QStringLiteral("QColor(10, 20)"), fallback), fallback);
    EXPECT_EQ(ovParseColor(QStringLiteral("QColor(10, a, 30)"), fallback), fallback);
    EXPECT_EQ(ovParseColor(QStringLiteral("red"), fallback), QColor(Qt::red));
    EXPECT_EQ(ovParseColor(QStringLiteral("#00ff00"), fallback), QColor(0, 255, 0));
    EXPECT_EQ(ovParseColor(QStringLiteral("no colour"), fallback), fallback);
    EXPECT_EQ(ovParseColor(QVariant(QColor(Qt::blue)), fallback), QColor(Qt::blue));
    EXPECT_EQ(ovParseColor(QVariant(QStringList({QStringLiteral("QColor(1"), QStringLiteral("2"),
                                                  QStringLiteral("3)")})),
                           fallback),
              QColor(1, 2, 3));
}

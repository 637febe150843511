/*
 * Checks how PredefinedUsageCalculator decides whether one more decoder may start, and how
 * MediaStreamParameterSumContainer adds up the figures behind that decision. A test writes a rule
 * tree to an XML file and builds a calculator on it; the calculator evaluates the tree over the
 * stream's figures combined with the current totals, then compares the limits it gets with the
 * sums. A sum that reaches its limit refuses the decoder. Without a usable tree everything is
 * refused, whereas a tree that sets no limit admits everything.
 */
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <memory>

#include "stree/resourcenametable.h"
#include "support/testlogfile.h"
#include "usage/usagecalculator.h"

using namespace DecoderResource;

namespace {

// Gives each test its own folder, log and name table. Calculators are locals of the test bodies,
// so they are gone before the table they were built with.
class UsageCalculatorTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_log.isValid());
    }

    // Each call overwrites the same file, so a test can go through many documents; Truncate keeps
    // the tail of a longer one from surviving. Returns an empty path if the file cannot be opened.
    QString writeConf(const QString &xml)
    {
        const QString path = m_dir.path() + QLatin1String("/hw_decoding_conf.xml");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        // The data may still be buffered here; the file is closed on return, before the calculator
        // gets the path.
        file.write(xml.toUtf8());
        return path;
    }

    std::unique_ptr<PredefinedUsageCalculator> calculator(const QString &xml)
    {
        return std::make_unique<PredefinedUsageCalculator>(m_table, writeConf(xml), nullptr);
    }

    static stree::ResourceContainer resources(std::initializer_list<std::pair<int, QVariant>> values)
    {
        stree::ResourceContainer c;
        for (const auto &v: values)
            c.put(v.first, v.second);
        return c;
    }

    DecoderResourceNameTable m_table;
    QTemporaryDir m_dir;
    TestLogFile m_log;
};

} // namespace

TEST_F(UsageCalculatorTest, ParseFailuresAreLoggedAndAdmitNothing)
{
    struct Case
    {
        const char *xml;
        // Null where the text comes from Qt's own parser: then it only has to be non-empty, as its
        // wording is not ours to fix.
        const char *message;
    };
    // The type numbers in the messages are QVariant's, 5 for ULongLong and 3 for UInt. Numbers are
    // read as decimal, so "0x8086" does not convert. Resource names and match types are
    // case-sensitive, which is why FPS and Equal fail.
    const Case cases[] = {
        {R"(<condition resName="fps" matchType="Equal"/>)", "ConditionNode does not support match type Equal"},
        {R"(<sequence><condition resName="FPS"/></sequence>)",
         R"(Unknown resource FPS found as "resName" attribute of ConditionNode)"},
        {R"(<condition matchType="less"/>)", R"(No required attribute "resName" in ConditionNode)"},
        {R"(<set resName="pixelsPerSecond" resValue="abc"/>)",
         "Could not convert value abc of resource pixelsPerSecond to type 5"},
        {R"(<set resName="gpuVendorId" resValue="0x8086"/>)",
         "Could not convert value 0x8086 of resource gpuVendorId to type 3"},
        {R"(<set/>)", R"(No required attribute "resName" in SetNode)"},
        {R"(<set resValue="1"/>)", R"(No required attribute "resName" in SetNode)"},
        {R"(<set resName="fps"/>)", R"(No required attribute "resValue" in SetNode)"},
        {R"(<set resName="FPS" resValue="1"/>)", R"(Unknown resource FPS found as "resName" attribute of SetNode)"},
        // An element of another name, and wildcard on a number, bring no text of their own.
        {R"(<sequence><set resName="fps" resValue="1"/><rule/></sequence>)", "no error occurred"},
        {R"(<condition resName="gpuVendorId" matchType="wildcard"/>)", "no error occurred"},
        {R"(<sequence><set resName="fps" resValue="1"/>)", nullptr},
        {"", nullptr},
        {"<sequence/><sequence/>", nullptr},
    };
    // Empty figures reach no limit, so a refusal can only come from the missing tree.
    const stree::ResourceContainer empty;
    for (const Case &c: cases) {
        const std::unique_ptr<PredefinedUsageCalculator> calc = calculator(QString::fromUtf8(c.xml));
        EXPECT_FALSE(calc->hasTree()) << c.xml;
        EXPECT_FALSE(calc->hasRoomForDecoder(empty, empty)) << c.xml;

        const QString prefix = QStringLiteral("(ERROR): Failed to parse stree xml (%1). Fatal parse error. line ")
                                   .arg(m_dir.path() + QLatin1String("/hw_decoding_conf.xml"));
        const QString log = m_log.text();
        // The log collects the entries of all cases so far; the last match is the one of this
        // case.
        const int at = log.lastIndexOf(prefix);
        ASSERT_GE(at, 0) << c.xml;
        // Cuts the entry at its line end, which is CR LF in this log, so the pattern can be
        // anchored at both ends.
        const QString line = log.mid(at + prefix.size()).section(QLatin1String("\r\n"), 0, 0);
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^\\d+, col \\d+, parser message: (.*)$")).match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        if (c.message)
            EXPECT_EQ(m.captured(1), QLatin1String(c.message)) << c.xml;
        else
            EXPECT_FALSE(m.captured(1).isEmpty()) << c.xml;
    }
    // One entry per case, the empty file included: it opens, and fails only in the parser.
    EXPECT_EQ(m_log.count(QStringLiteral("(DEBUG): Parsing stree xml file (")), int(std::size(cases)));
}

TEST_F(UsageCalculatorTest, MissingFileAdmitsNothing)
{
    const QString path = m_dir.path() + QLatin1String("/absent.xml");
    // Owned through the interface, as the plug-in may hold it.
    const std::unique_ptr<AbstractVideoDecoderUsageCalculator> calc(
        new PredefinedUsageCalculator(m_table, path, nullptr));
    EXPECT_FALSE(calc->hasRoomForDecoder(stree::ResourceContainer(), stree::ResourceContainer()));
    EXPECT_TRUE(m_log.contains(QStringLiteral("(ERROR): Failed to open stree xml file (%1). ").arg(path)));
    // The failed open ends the attempt before the parse is announced.
    EXPECT_FALSE(m_log.contains(QStringLiteral("Parsing stree xml file")));
}

TEST_F(UsageCalculatorTest, TreeWithoutLimitsAdmitsEverything)
{
    // osName is set but is not a limit, so even these extreme figures are compared with nothing.
    const auto calc = calculator(QStringLiteral(R"(<sequence><set resName="osName" resValue="x"/></sequence>)"));
    const auto huge = resources({{PixelsPerSecond, Q_UINT64_C(1) << 60}, {SimultaneousStreamCount, 1000}});
    EXPECT_TRUE(calc->hasRoomForDecoder(huge, huge));
}

TEST_F(UsageCalculatorTest, SumThatReachesALimitRefuses)
{
    const auto calc = calculator(QStringLiteral(R"(
<sequence>
  <set resName="pixelsPerSecond" resValue="1000"/>
  <set resName="videoMemoryUsage" resValue="5000"/>
  <set resName="simultaneousStreamCount" resValue="2"/>
</sequence>)"));
    // The limit that refused, with the sum that reached it.
    struct Case
    {
        stree::ResourceContainer stream;
        stree::ResourceContainer totals;
        bool admitted;
        // Resource id, sum and limit, in that order; left at its defaults where the decoder is
        // admitted.
        UsageRefusal refusal;
    };
    // Equality already refuses: 400 + 600 = 1000 meets the limit of 1000, while 399 + 600 = 999
    // passes. The stream does not add itself to the count: a total of 1 passes under the limit of
    // 2, and a total of 3 is reported as 3.
    const Case cases[] = {
        {resources({{PixelsPerSecond, 400}}), resources({{PixelsPerSecond, 600}}), false, {PixelsPerSecond, 1000, 1000}},
        {resources({{PixelsPerSecond, 399}}), resources({{PixelsPerSecond, 600}}), true, {}},
        // Without totals for a resource the stream alone counts.
        {resources({{PixelsPerSecond, 1000}}), resources({}), false, {PixelsPerSecond, 1000, 1000}},
        {resources({{VideoMemoryUsage, 4999}}), resources({{VideoMemoryUsage, 1}}), false, {VideoMemoryUsage, 5000, 5000}},
        {resources({{VideoMemoryUsage, 4998}}), resources({{VideoMemoryUsage, 1}}), true, {}},
        {resources({}), resources({{SimultaneousStreamCount, 1u}}), true, {}},
        {resources({}), resources({{SimultaneousStreamCount, 3u}}), false, {SimultaneousStreamCount, 3, 2}},
        // A value that is no number reads as absent and never refuses.
        {resources({{PixelsPerSecond, QStringLiteral("lots")}}), resources({}), true, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(calc->hasRoomForDecoder(c.stream, c.totals), c.admitted) << "case " << i;
        // Values that no refusal here expects, so a field the call forgets to write shows up.
        UsageRefusal refusal{-1, -1, -1};
        // Asking for the reason must not change the answer, hence the same question with and
        // without it.
        EXPECT_EQ(calc->hasRoomForDecoder(c.stream, c.totals, &refusal), c.admitted) << "case " << i;
        EXPECT_EQ(refusal.resourceId, c.refusal.resourceId) << "case " << i;
        EXPECT_EQ(refusal.sum, c.refusal.sum) << "case " << i;
        EXPECT_EQ(refusal.limit, c.refusal.limit) << "case " << i;
    }
}

// The conditions see the sums, not the stream alone. A limit of 0 serves as the signal that a
// branch was taken, because a sum of 0 already reaches it.
TEST_F(UsageCalculatorTest, ConditionsSeeTotalsPlusStream)
{
    // Size: totals plus stream; fps: the totals' when they carry it.
    const auto calc = calculator(QStringLiteral(R"(
<sequence>
  <condition resName="framePictureSize" matchType="greater">
    <set value="1000" resName="simultaneousStreamCount" resValue="0"/>
  </condition>
  <condition resName="fps" matchType="greater">
    <set value="35" resName="pixelsPerSecond" resValue="0"/>
  </condition>
</sequence>)"));
    // The two zeros matter: a resource found in neither container reads as absent and could not
    // reach the limit of 0.
    const auto totals = resources({{FramePictureSize, Q_UINT64_C(600)}, {Fps, 30.0},
        {PixelsPerSecond, Q_UINT64_C(0)}, {SimultaneousStreamCount, 0u}});
    // 600 + 500 = 1100 is greater than 1000, so the count limit of 0 applies and refuses. With 400
    // the sum is exactly 1000, which is not greater, and no limit is set.
    EXPECT_FALSE(calc->hasRoomForDecoder(resources({{FramePictureSize, 500u}}), totals));
    EXPECT_TRUE(calc->hasRoomForDecoder(resources({{FramePictureSize, 400u}}), totals));
    // The totals' 30 is used as it stands; adding the stream's 10 would give 40, pass 35 and
    // refuse.
    EXPECT_TRUE(calc->hasRoomForDecoder(resources({{Fps, 10.0}}), totals));
    // These totals carry no fps, so the stream's 40 is compared and exceeds 35.
    EXPECT_FALSE(calc->hasRoomForDecoder(
        resources({{Fps, 40.0}}), resources({{PixelsPerSecond, Q_UINT64_C(0)}})));
}

// Each sum is made in the type the table gives the resource, whatever types the two inputs come
// in. That fixes where sums wrap and how texts and fractions convert.
TEST(MediaStreamParameterSum, SumsInTheTablesType)
{
    const DecoderResourceNameTable table;
    stree::ResourceContainer totals;
    stree::ResourceContainer stream;
    // 0x7fffffff + 1 is 0x80000000, the smallest int, although this side is put in as unsigned.
    totals.put(SimultaneousStreamCount, 0x7fffffffu);
    stream.put(SimultaneousStreamCount, 1);
    // 0xffffffff + 2 is 0x100000001, of which 32 bits keep 1, although this side is put in as
    // 64-bit.
    totals.put(FramePictureSize, Q_UINT64_C(0xffffffff));
    stream.put(FramePictureSize, 2u);
    // The text converts to 1000 and 24.6 rounds to 25, giving 1025; cutting the fraction off would
    // give 1024.
    totals.put(PixelsPerSecond, QStringLiteral("1000"));
    stream.put(PixelsPerSecond, 24.6);
    // Texts cannot be added, so the totals' value wins over the stream's.
    totals.put(DecoderName, QStringLiteral("totals"));
    stream.put(DecoderName, QStringLiteral("stream"));
    // Found in the stream only, so it comes through unchanged.
    stream.put(Speed, 2.0);
    totals.put(99, 1);
    stream.put(99, 1);
    const MediaStreamParameterSumContainer sum(table, totals, stream);

    QVariant v;
    ASSERT_TRUE(sum.get(SimultaneousStreamCount, v));
    EXPECT_EQ(v.userType(), int(QVariant::Int));
    EXPECT_EQ(v.toInt(), std::numeric_limits<int>::min()) << "int sums wrap";
    ASSERT_TRUE(sum.get(FramePictureSize, v));
    EXPECT_EQ(v.toUInt(), 1u) << "unsigned 32-bit sums wrap";
    ASSERT_TRUE(sum.get(PixelsPerSecond, v));
    EXPECT_EQ(v.toULongLong(), Q_UINT64_C(1025));
    ASSERT_TRUE(sum.get(DecoderName, v));
    EXPECT_EQ(v.toString(), QLatin1String("totals"));
    ASSERT_TRUE(sum.get(Speed, v));
    EXPECT_EQ(v.toDouble(), 2.0);
    // A marker, to show that a failed get() leaves the caller's variable alone.
    v = QStringLiteral("untouched");
    EXPECT_FALSE(sum.get(99, v)) << "an id the table lacks is absent";
    // Unlike 99 this id is in the table, but neither container holds it.
    EXPECT_FALSE(sum.get(Fps, v));
    EXPECT_EQ(v.toString(), QLatin1String("untouched"));
}

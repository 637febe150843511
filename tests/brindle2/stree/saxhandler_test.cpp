/*
 * Checks that SaxHandler builds a tree from XML text and that the tree gives the expected values
 * when evaluated. Text runs through parse(), where one handler receives both the content and the
 * errors of a Qt SAX reader and then gives up the finished tree. evaluate() asks that tree for its
 * results with a set of input resources, and valueOf() picks one of them by id. The ids are bare
 * numbers here and have to agree with the names that DecoderResourceNameTable knows: 11 feeds
 * gpuVendorId, 20 reads pixelsPerSecond.
 */
#include <gtest/gtest.h>

#include "stree/saxhandler.h"

// The QXml SAX classes used below are marked deprecated in late Qt 5 releases.
QT_WARNING_DISABLE_DEPRECATED

using namespace stree;

namespace {

// Outcome of one parse. The tree is owned here, which makes the struct move-only, and root is null
// when the document was refused.
struct Parsed
{
    bool ok = false;
    QString error;
    std::unique_ptr<AbstractNode> root;
};

Parsed parse(SaxHandler &handler, const QString &xml)
{
    QXmlSimpleReader reader;
    reader.setContentHandler(&handler);
    reader.setErrorHandler(&handler);
    QXmlInputSource source;
    source.setData(xml);
    Parsed result;
    result.ok = reader.parse(&source);
    result.error = handler.errorString();
    // The handler gives up ownership, so the tree outlives the handler that the other overload
    // keeps on its stack.
    result.root.reset(handler.releaseRoot());
    return result;
}

Parsed parse(const QString &xml)
{
    // Static, so the table outlives each handler and tree made with it.
    static const DecoderResourceNameTable table;
    SaxHandler handler(table);
    return parse(handler, xml);
}

ResourceContainer evaluate(const AbstractNode &root, const ResourceContainer &reader)
{
    ResourceContainer limits;
    root.get(reader, limits);
    return limits;
}

ResourceContainer resources(std::initializer_list<std::pair<int, QVariant>> values)
{
    ResourceContainer c;
    for (const auto &v: values)
        c.put(v.first, v.second);
    return c;
}

QVariant valueOf(const ResourceContainer &c, int id)
{
    // Stays an invalid QVariant when the id is absent, which lets callers test for "not set" with
    // isValid().
    QVariant v;
    c.get(id, v);
    return v;
}

// The condition compares its resource with the value of each child and evaluates the child that
// matches; the two plain sets apply for any vendor. The value on the root has no parent condition
// to match and must not disturb the parse.
const char kVendorTree[] = R"(<?xml version="1.0"?>
<sequence value="7">
  <!-- limits by graphics vendor -->
  <condition resName="gpuVendorId">
    <set value="32902" resName="pixelsPerSecond" resValue="2000000000"/>
    <set value="4098" resName="pixelsPerSecond" resValue="300"/>
  </condition>
  <set resName="fps" resValue="25"/>
  <set resName="osName" resValue="any text, even 12"/>
</sequence>)";

} // namespace

TEST(SaxHandler, BuildsTheTreeOfTheFile)
{
    const Parsed parsed = parse(QString::fromLatin1(kVendorTree));
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    ASSERT_TRUE(parsed.root);

    const ResourceContainer intel = evaluate(*parsed.root, resources({{11, 32902u}}));
    const QVariant pixels = valueOf(intel, 20);
    // resValue is text in the file; the node holds it in the type the table gives the resource,
    // not as a string.
    EXPECT_EQ(pixels.userType(), int(QVariant::ULongLong));
    EXPECT_EQ(pixels.toULongLong(), Q_UINT64_C(2000000000));
    EXPECT_EQ(valueOf(intel, 18).userType(), int(QVariant::Double));
    EXPECT_EQ(valueOf(intel, 18).toDouble(), 25.0);
    EXPECT_EQ(valueOf(intel, 2).toString(), QLatin1String("any text, even 12"));

    EXPECT_EQ(valueOf(evaluate(*parsed.root, resources({{11, 4098u}})), 20).toULongLong(), 300u);
    // A vendor without a branch, like a missing vendor below, is no error: the limit just stays
    // unset.
    EXPECT_FALSE(valueOf(evaluate(*parsed.root, resources({{11, 1u}})), 20).isValid());
    EXPECT_FALSE(valueOf(evaluate(*parsed.root, ResourceContainer()), 20).isValid());
}

TEST(SaxHandler, RefusedElementsAreSkippedWithTheirContent)
{
    // The second '01' repeats key 1 and the second child of the set is one
    // too many: both go, and the 'rule' inside them is never looked at.
    const Parsed parsed = parse(QStringLiteral(R"(
<condition resName="simultaneousStreamCount">
  <set value="1" resName="pixelsPerSecond" resValue="10">
    <set resName="videoMemoryUsage" resValue="5"/>
    <sequence><rule/></sequence>
  </set>
  <sequence value="01"><rule/><set resName="pixelsPerSecond" resValue="20"/></sequence>
  <set value="2" resName="pixelsPerSecond" resValue="30"/>
</condition>)"));
    // Refusing an element does not fail the document. An unknown element that is looked at does
    // fail it, so success here shows that both 'rule' elements were skipped.
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    const ResourceContainer one = evaluate(*parsed.root, resources({{23, 1}}));
    // 10 and not 20: "01" and "1" are the same integer key, and the first child keeps it.
    EXPECT_EQ(valueOf(one, 20).toInt(), 10);
    EXPECT_FALSE(valueOf(one, 21).isValid()) << "a set's child is never evaluated";
    EXPECT_EQ(valueOf(evaluate(*parsed.root, resources({{23, 2}})), 20).toInt(), 30);
}

TEST(SaxHandler, WildcardOnlyOnTexts)
{
    const Parsed text = parse(QStringLiteral(R"(
<condition resName="gpuDeviceString" matchType="wildcard">
  <set value="*HD*" resName="simultaneousStreamCount" resValue="4"/>
</condition>)"));
    ASSERT_TRUE(text.ok) << text.error.toStdString();
    EXPECT_EQ(valueOf(evaluate(*text.root, resources({{9, QStringLiteral("Intel HD 4000")}})), 23).toInt(), 4);

    // gpuVendorId is a number, so a text mask cannot apply and the whole document is refused, even
    // with no children.
    const Parsed number = parse(QStringLiteral(R"(<condition resName="gpuVendorId" matchType="wildcard"/>)"));
    EXPECT_FALSE(number.ok);
    EXPECT_FALSE(number.root);
}

TEST(SaxHandler, OneHandlerReadsSeveralDocuments)
{
    const DecoderResourceNameTable table;
    SaxHandler handler(table);
    QXmlSimpleReader reader;
    reader.setContentHandler(&handler);
    reader.setErrorHandler(&handler);

    QXmlInputSource first;
    first.setData(QStringLiteral(R"(<set resName="fps" resValue="1"/>)"));
    ASSERT_TRUE(reader.parse(&first));
    // root() only looks. The handler still owns this tree when the next parse starts, so that
    // parse has to dispose of it.
    ASSERT_TRUE(handler.root());

    // A broken document after a good one: the first tree is gone, and what
    // the second had built is freed with the handler.
    QXmlInputSource broken;
    // The last tag opens a second sequence instead of closing the first, so the text ends with two
    // elements open.
    broken.setData(QStringLiteral(R"(<sequence><set resName="fps" resValue="2"/><sequence>)"));
    EXPECT_FALSE(reader.parse(&broken));
    EXPECT_FALSE(handler.root());
    EXPECT_TRUE(handler.errorString().startsWith(QLatin1String("Fatal parse error. line ")));

    QXmlInputSource second;
    second.setData(QStringLiteral(R"(<set resName="fps" resValue="3"/>)"));
    // The failure before must leave no state behind, neither open elements nor an error, that
    // would spoil this document.
    ASSERT_TRUE(reader.parse(&second)) << handler.errorString().toStdString();
    const std::unique_ptr<AbstractNode> root(handler.releaseRoot());
    ASSERT_TRUE(root);
    EXPECT_EQ(valueOf(evaluate(*root, ResourceContainer()), 18).toDouble(), 3.0);
    // The tree can be taken once; after that the handler has none to give.
    EXPECT_FALSE(handler.releaseRoot());
}

TEST(SaxHandler, NestingIsBounded)
{
    // Builds depth sequences inside each other, so kMaxDepth is the last depth accepted and one
    // more is refused. The message checked below spells out 256 and must change along with the
    // constant.
    const auto nested = [](int depth) -> QString {
        return QStringLiteral("<sequence>").repeated(depth) + QStringLiteral("</sequence>").repeated(depth);
    };
    EXPECT_TRUE(parse(nested(SaxHandler::kMaxDepth)).ok);
    const Parsed parsed = parse(nested(SaxHandler::kMaxDepth + 1));
    EXPECT_FALSE(parsed.ok);
    EXPECT_TRUE(parsed.error.endsWith(QLatin1String("parser message: Elements nest deeper than 256 levels")))
        << parsed.error.toStdString();
}

TEST(MatchType, ParsesExactNames)
{
    EXPECT_EQ(parseMatchType(QStringLiteral("equal")), Equal);
    EXPECT_EQ(parseMatchType(QStringLiteral("greater")), Greater);
    EXPECT_EQ(parseMatchType(QStringLiteral("less")), Less);
    EXPECT_EQ(parseMatchType(QStringLiteral("wildcard")), Wildcard);
    // Names match by case and in full: no trimming, no prefixes, and an empty text is unsupported
    // too.
    for (const char *text: {"Equal", "", " less", "lesser"})
        EXPECT_EQ(parseMatchType(QLatin1String(text)), Unsupported) << text;
}

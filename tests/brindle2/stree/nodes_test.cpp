/*
 * Checks the node types of the stree tree by building small trees by hand and reading what they
 * write. A condition node looks up its resource, converts the value to the type of its keys, picks
 * at most one child and lets it write; a sequence node runs its children one after another; a set
 * node writes its value. Input comes from a reader and results go to a writer, so the tests
 * recognise the path taken by the marks that set nodes leave there.
 */
#include <gtest/gtest.h>

#include <QtCore/QStringList>

#include <cmath>
#include <limits>
#include <vector>

#include "stree/nodes.h"

using namespace stree;

namespace {

constexpr int kConditionResource = 7;
constexpr int kMark = 99;

// Writes which child was selected: every child is a set node that writes its
// own key text under kMark.
template <class Node>
Node *conditionWithKeys(const QStringList &keys)
{
    auto *node = new Node(kConditionResource);
    for (const QString &key: keys) {
        auto *child = new SetNode(kMark, key);
        // A refused child stays with the caller and has to be deleted here; an accepted one
        // belongs to the node.
        if (!node->addChild(key, child))
            delete child;
    }
    return node;
}

// Evaluates the node over a reader that knows just kConditionResource. No mark in the writer means
// that no child ran, reported as "none".
QString selected(const AbstractNode &node, const QVariant &value)
{
    const SingleResourceContainer reader(kConditionResource, value);
    ResourceContainer writer;
    node.get(reader, writer);
    QVariant mark;
    return writer.get(kMark, mark) ? mark.toString() : QStringLiteral("none");
}

// Records every put in order.
class RecordingWriter: public AbstractResourceWriter
{
public:
    void put(int resourceId, const QVariant &value) override { puts.emplace_back(resourceId, value.toString()); }
    std::vector<std::pair<int, QString>> puts;
};

} // namespace

TEST(ConditionNode, SelectsByMatchKind)
{
    const QStringList thresholds = {QStringLiteral("0"), QStringLiteral("100"), QStringLiteral("1000")};
    // Picks the largest key strictly below the value: 1000 is not greater than 1000 and falls to
    // 100, while 1001 reaches 1000. The value 0 is above no key.
    const std::unique_ptr<AbstractNode> greaterUInt(conditionWithKeys<GreaterConditionNode<unsigned int>>(thresholds));
    // The mirror image picks the smallest key strictly above the value: 100 goes to 1000, 0 to
    // 100, and 1000 finds none.
    const std::unique_ptr<AbstractNode> lessUInt(conditionWithKeys<LessConditionNode<unsigned int>>(thresholds));
    const std::unique_ptr<AbstractNode> lessInt(
        conditionWithKeys<LessConditionNode<int>>({QStringLiteral("0"), QStringLiteral("10")}));
    const std::unique_ptr<AbstractNode> equalDouble(conditionWithKeys<EqualConditionNode<double>>({QStringLiteral("25")}));
    // Text keys compare as text, so "10" sorts before "9". "95" lies above both and takes "9"; "2"
    // lies above "10" only.
    const std::unique_ptr<AbstractNode> greaterString(
        conditionWithKeys<GreaterConditionNode<QString>>({QStringLiteral("10"), QStringLiteral("9")}));
    // "Intel HD Graphics" fits both patterns, and "*HD*" wins although it was added second; as
    // text it sorts first.
    const std::unique_ptr<AbstractNode> wildcard(
        conditionWithKeys<WildcardConditionNode>({QStringLiteral("Intel*"), QStringLiteral("*HD*")}));
    const std::unique_ptr<AbstractNode> equalULongLong(
        conditionWithKeys<EqualConditionNode<quint64>>({QStringLiteral("18446744073709551615")}));

    struct Case
    {
        const AbstractNode *node;
        QVariant value;
        const char *expected;
    };
    const Case cases[] = {
        {greaterUInt.get(), 1000u, "100"},
        {greaterUInt.get(), 1001u, "1000"},
        {greaterUInt.get(), 50u, "0"},
        {greaterUInt.get(), 0u, "none"},
        {lessUInt.get(), 100u, "1000"},
        {lessUInt.get(), 1000u, "none"},
        {lessUInt.get(), 0u, "100"},
        // A value in another type is compared in the key type.
        {lessUInt.get(), QStringLiteral("999"), "1000"},
        {lessInt.get(), -5, "0"},
        {equalDouble.get(), 25.0, "25"},
        {equalDouble.get(), 25.5, "none"},
        {greaterString.get(), QStringLiteral("95"), "9"},
        {greaterString.get(), QStringLiteral("2"), "10"},
        {wildcard.get(), QStringLiteral("Intel HD Graphics"), "*HD*"},
        {wildcard.get(), QStringLiteral("Intel Iris"), "Intel*"},
        {wildcard.get(), QStringLiteral("AMD"), "none"},
        {equalULongLong.get(), Q_UINT64_C(18446744073709551615), "18446744073709551615"},
    };
    for (const Case &c: cases)
        EXPECT_EQ(selected(*c.node, c.value), QLatin1String(c.expected)) << c.value.toString().toStdString();
}

TEST(ConditionNode, KeysAndValuesConvertAsDecimalNumbers)
{
    // '0x8086' is no decimal number: it becomes key 0.
    const std::unique_ptr<AbstractNode> vendor(
        conditionWithKeys<EqualConditionNode<unsigned int>>({QStringLiteral("0x8086")}));
    EXPECT_EQ(selected(*vendor, 0u), QLatin1String("0x8086"));
    // 32902 is 0x8086 written in decimal; it finds no key because the hexadecimal text was not
    // read as that number.
    EXPECT_EQ(selected(*vendor, 32902u), QLatin1String("none"));

    // A text value on an int condition that is no number compares as 0.
    const std::unique_ptr<AbstractNode> counts(
        conditionWithKeys<EqualConditionNode<int>>({QStringLiteral("0"), QStringLiteral("5")}));
    EXPECT_EQ(selected(*counts, QStringLiteral("abc")), QLatin1String("0"));
    EXPECT_EQ(selected(*counts, QStringLiteral("5")), QLatin1String("5"));
    EXPECT_EQ(selected(*counts, QVariant()), QLatin1String("0"));
}

TEST(ConditionNode, RefusesAnEqualKey)
{
    EqualConditionNode<int> node(kConditionResource);
    EXPECT_TRUE(node.addChild(QStringLiteral("100"), new SetNode(kMark, QStringLiteral("first"))));
    // Keys are compared after conversion: "100", "0100" and the number 100 all become the int 100,
    // which is already taken.
    for (const QVariant &key: {QVariant(QStringLiteral("100")), QVariant(QStringLiteral("0100")), QVariant(100)}) {
        SetNode refused(kMark, QStringLiteral("refused"));
        EXPECT_FALSE(node.addChild(key, &refused)) << key.toString().toStdString();
    }
    // No key at all counts as 0.
    EXPECT_TRUE(node.addChild(QVariant(), new SetNode(kMark, QStringLiteral("keyless"))));
    SetNode zero(kMark, QStringLiteral("zero"));
    EXPECT_FALSE(node.addChild(QStringLiteral("0"), &zero));

    EXPECT_EQ(selected(node, 100), QLatin1String("first"));
    EXPECT_EQ(selected(node, 0), QLatin1String("keyless"));
}

TEST(ConditionNode, MissingResourceEvaluatesNothing)
{
    const std::unique_ptr<AbstractNode> node(conditionWithKeys<GreaterConditionNode<int>>({QStringLiteral("0")}));
    // The value 5 would pass the key 0; only the id, 8 instead of 7, keeps the node from selecting
    // its child.
    const SingleResourceContainer otherResource(kConditionResource + 1, 5);
    ResourceContainer writer;
    node->get(otherResource, writer);
    EXPECT_TRUE(writer.isEmpty());
}

TEST(ConditionNode, NotANumberNeitherKeyNorMatch)
{
    EqualConditionNode<double> node(kConditionResource);
    ASSERT_TRUE(node.addChild(QStringLiteral("0"), new SetNode(kMark, QStringLiteral("zero"))));
    SetNode nanChild(kMark, QStringLiteral("nan"));
    // NaN compares unequal to everything, itself included, so as a key it could neither be found
    // again nor be ordered among the others.
    EXPECT_FALSE(node.addChild(QStringLiteral("nan"), &nanChild));
    EXPECT_EQ(selected(node, std::numeric_limits<double>::quiet_NaN()), QLatin1String("none"));
    EXPECT_EQ(selected(node, 0.0), QLatin1String("zero"));
}

TEST(WildcardMatch, Patterns)
{
    struct Case
    {
        const char *pattern;
        const char *text;
        bool matches;
    };
    // A star takes any run of characters, dots and the empty run included; a question mark takes
    // exactly one character, but not a dot. The pattern has to cover the whole text, and case
    // counts. In "a.b.b" the star must reach past the first b. The last row ends in b against a
    // text of a's only, where trying every split among the stars would take very long.
    const Case cases[] = {
        {"6.?", "6.1", true},
        {"6.?", "6..", false},
        {"?", ".", false},
        {"a*b", "ab", true},
        {"a*b", "axxb", true},
        {"a*b", "abx", false},
        {"a*b", "a.b.b", true},
        {"intel*", "Intel", false},
        {"Intel*", "Intel", true},
        {"*", "", true},
        {"*", "any.text", true},
        {"**", "", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"a?", "a", false},
        {"*.*.*", "8.15.11", true},
        {"*.*.*", "8.15", false},
        {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const Case &c: cases) {
        EXPECT_EQ(wildcardMatch(QLatin1String(c.pattern), QLatin1String(c.text)), c.matches)
            << c.pattern << " / " << c.text;
    }
}

TEST(SequenceNode, RunsChildrenInKeyOrderThenAdditionOrder)
{
    SequenceNode sequence;
    // Converted, the keys are 2, 1, 1, 0, 0, and the children write their position, 0 to 4. Sorted
    // by key, with equal keys in the order added, that gives 3, 4, then 1, 2, then 0. Unlike a
    // condition node, a sequence accepts equal keys.
    const char *const keys[] = {"2", "1", "1", "x", nullptr};
    int n = 0;
    for (const char *key: keys) {
        const QVariant k = key ? QVariant(QString::fromLatin1(key)) : QVariant();
        EXPECT_TRUE(sequence.addChild(k, new SetNode(kMark, QString::number(n++))));
    }
    RecordingWriter writer;
    sequence.get(ResourceContainer(), writer);
    std::vector<QString> order;
    for (const auto &put: writer.puts)
        order.push_back(put.second);
    // "x" and no key count as 0.
    EXPECT_EQ(order, (std::vector<QString>{"3", "4", "1", "2", "0"}));
}

TEST(SetNode, WritesItsValueAndOwnsOneUnevaluatedChild)
{
    SequenceNode sequence;
    sequence.addChild(QVariant(), new SetNode(21, 100));
    auto *later = new SetNode(21, 250);
    // A set node takes one child and refuses the second, but evaluation does not run that child,
    // so resource 22 stays unset.
    ASSERT_TRUE(later->addChild(QVariant(), new SetNode(22, 1)));
    SetNode second(22, 2);
    EXPECT_FALSE(later->addChild(QVariant(), &second));
    // Added under the same key as the first set node, it runs after it, so 250 replaces 100.
    sequence.addChild(QVariant(), later);

    ResourceContainer writer;
    sequence.get(ResourceContainer(), writer);
    QVariant value;
    ASSERT_TRUE(writer.get(21, value));
    EXPECT_EQ(value.toInt(), 250);
    EXPECT_FALSE(writer.get(22, value));
}

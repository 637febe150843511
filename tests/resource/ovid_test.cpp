/*
 * Covers the numbering of local ids, the order and text of ids, and typed parameters with the
 * lists that hold them. The id counter is shared by the whole process, so the test that moves it
 * puts it back for the tests that follow. A parameter takes its rules from a shared type object,
 * which decides whether a value is accepted, and the list tests build on such parameters to check
 * lookup, copying, merging and grouping by name.
 */
#include <gtest/gtest.h>

#include <QtCore/QMap>
#include <QtCore/QThread>

#include <set>

#include "resource/ovid.h"
#include "resource/ovparam.h"

namespace {

// The remaining fields keep their defaults. Callers set limits, choices or groups through the
// returned pointer, which parameters built from it share.
OvParamTypePtr makeType(OvParamType::DataType type, const QString &name = QStringLiteral("p"))
{
    OvParamTypePtr paramType(new OvParamType());
    paramType->type = type;
    paramType->name = name;
    return paramType;
}

} // namespace

TEST(OvIdTest, LocalIdsStartAtTheLocalRangeAndStopAtItsEnd)
{
    const int saved = OvId::localIdCounterForTest();
    // The counter holds the last id given out, so 0x3FFFFFFF makes the next one 0x40000000.
    OvId::setLocalIdCounterForTest(0x3FFFFFFF);
    EXPECT_EQ(OvId::nextLocalId(), OvId(0x40000000));

    OvId::setLocalIdCounterForTest(0x7FFFFFFE);
    EXPECT_EQ(OvId::nextLocalId(), OvId(0x7FFFFFFF));
    // Once 0x7FFFFFFF is used up the result stays 0 instead of wrapping to a negative number or
    // starting over.
    EXPECT_EQ(OvId::nextLocalId(), OvId(0));
    EXPECT_EQ(OvId::nextLocalId(), OvId(0));

    // Leaving the counter at its end would give 0 to later callers in this process. A saved value
    // below 0x3FFFFFFF is raised to it, so that the next id falls in the local range.
    OvId::setLocalIdCounterForTest(qMax(saved, 0x3FFFFFFF));
}

TEST(OvIdTest, ConcurrentCallersGetDistinctIds)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    QVector<QVector<int>> ids(kThreads);
    QList<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. Each thread appends
        // only to its own inner vector.
        threads << QThread::create([&ids, t] {
            for (int i = 0; i < kPerThread; ++i)
                ids[t].append(OvId::nextLocalId().toInt());
        });
        threads.last()->start();
    }
    // A set drops repeats, so a single id given out twice makes the count fall below 4 * 2000 =
    // 8000.
    std::set<int> all;
    for (QThread *thread: threads) {
        // The vectors may be read only after their threads have ended.
        ASSERT_TRUE(thread->wait(10000));
        delete thread;
    }
    for (const QVector<int> &part: ids) {
        for (int id: part) {
            EXPECT_TRUE(OvId(id).isLocal());
            all.insert(id);
        }
    }
    EXPECT_EQ(int(all.size()), kThreads * kPerThread);
}

TEST(OvIdTest, IsLocalTextAndUnsignedOrder)
{
    struct Case { int id; bool local; const char *text; };
    // The lower bound is 0x3FFFFFFF itself, one below the first id that nextLocalId() gives out;
    // 0x3FFFFFFE is already outside.
    const Case cases[] = {
        {0x3FFFFFFF, true, "1073741823"},
        {0x7FFFFFFF, true, "2147483647"},
        {0x40000000, true, "1073741824"},
        {0, false, "0"},
        {0x3FFFFFFE, false, "1073741822"},
        {-5, false, "-5"},
    };
    for (const Case &c: cases) {
        EXPECT_EQ(OvId(c.id).isLocal(), c.local) << c.id;
        EXPECT_EQ(OvId(c.id).toString(), QLatin1String(c.text));
    }

    // Ids compare as unsigned numbers: -1 counts as 0xFFFFFFFF and -5 as 0xFFFFFFFB, both above
    // 0x7FFFFFFF. The map below therefore runs 1, 7, -1.
    EXPECT_TRUE(OvId(5) < OvId(-1));
    EXPECT_TRUE(OvId(0x7FFFFFFF) < OvId(-5));
    QMap<OvId, int> ordered{{OvId(-1), 3}, {OvId(7), 2}, {OvId(1), 1}};
    EXPECT_EQ(ordered.values(), (QList<int>{1, 2, 3}));
}

TEST(OvParamTest, ValuesAreCheckedAgainstTheirType)
{
    OvParamTypePtr range = makeType(OvParamType::MinMaxStep);
    range->minValue = 0;
    range->maxValue = 100;
    OvParamTypePtr choice = makeType(OvParamType::Enumeration);
    choice->possibleValues = {QStringLiteral("on"), QStringLiteral("off")};
    OvParamTypePtr noChoice = makeType(OvParamType::Enumeration);
    OvParamTypePtr plain = makeType(OvParamType::Value);

    struct Case { OvParamTypePtr type; QVariant value; bool accepted; };
    // Both limits are inclusive, and 100.5 is not cut down to 100. Text that is no number passes
    // this range, while an enumeration without possible values refuses everything, even an invalid
    // value.
    const Case cases[] = {
        {range, 0, true},
        {range, 100, true},
        {range, 100.5, false},
        {range, -1, false},
        {range, QStringLiteral("no number"), true},
        {choice, QStringLiteral("off"), true},
        {choice, QStringLiteral("auto"), false},
        {noChoice, QStringLiteral("anything"), false},
        {noChoice, QVariant(), false},
        {plain, QStringLiteral("x"), true},
    };
    for (const Case &c: cases) {
        OvParam param(c.type, QVariant(), OvDomainInMemory);
        // The range and plain types take this text, but the enumerations refuse it and stay
        // invalid. The value is therefore read back, and a refused one must leave exactly that in
        // place.
        param.setValue(QStringLiteral("before"));
        const QVariant before = param.value();
        EXPECT_EQ(param.setValue(c.value), c.accepted) << c.value.toString().toStdString();
        EXPECT_EQ(param.value(), c.accepted ? c.value : before);

        // Works on a copy because several rows share one type object, and an accepted default
        // would otherwise carry over to the next row.
        OvParamType copy = *c.type;
        EXPECT_EQ(copy.setDefaultValue(c.value), c.accepted);
    }
}

TEST(OvParamTest, NopeTypeAcceptsButStoresNothing)
{
    OvParamTypePtr nope = makeType(OvParamType::Nope);
    OvParam param(nope, QVariant(), OvDomainInMemory);
    // The parameter reports success and drops the value, whereas the type's setDefaultValue()
    // reports failure for the same input.
    EXPECT_TRUE(param.setValue(42));
    EXPECT_FALSE(param.value().isValid());
    EXPECT_FALSE(nope->setDefaultValue(42));
    EXPECT_FALSE(nope->defaultValue.isValid());
}

TEST(OvParamTest, ConstructionWithARefusedValueLeavesItInvalid)
{
    OvParamTypePtr range = makeType(OvParamType::MinMaxStep);
    range->maxValue = 10;
    // A constructor cannot return the refusal of 11 against a maximum of 10, so it shows only in
    // the invalid value. isValid() of the parameter tells something else: it holds here, with a
    // type but no value, and fails for a default-built parameter.
    const OvParam refused(range, 11, OvDomainStored);
    EXPECT_FALSE(refused.value().isValid());
    EXPECT_EQ(refused.domain(), OvDomainStored);
    EXPECT_TRUE(refused.isValid());
    EXPECT_EQ(refused.paramType(), range);

    const OvParam empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.domain(), OvDomainInMemory);
}

TEST(OvParamListTest, GetInsertsAnInvalidParameterButValueDoesNot)
{
    OvParamList list;
    EXPECT_TRUE(list.isEmpty());
    // The order matters: value() has to be checked first, since get() adds the missing name and
    // contains() is true from then on.
    EXPECT_FALSE(list.value(QStringLiteral("x")).isValid());
    EXPECT_FALSE(list.contains(QStringLiteral("x")));
    EXPECT_FALSE(list.get(QStringLiteral("x")).isValid());
    EXPECT_TRUE(list.contains(QStringLiteral("x")));
}

TEST(OvParamListTest, CopiesAreIndependent)
{
    OvParamList original;
    original.append(OvParam(makeType(OvParamType::Value, QStringLiteral("a")), 1, OvDomainInMemory));
    OvParamList copy = original;

    // get() gives access to the stored parameter, so this changes the copy in place. The reverse
    // direction is tried below, as sharing could leak either way.
    copy.get(QStringLiteral("a")).setValue(2);
    copy.append(OvParam(makeType(OvParamType::Value, QStringLiteral("b")), 3, OvDomainInMemory));
    EXPECT_EQ(original.value(QStringLiteral("a")).value(), QVariant(1));
    EXPECT_FALSE(original.contains(QStringLiteral("b")));

    original.get(QStringLiteral("a")).setValue(5);
    EXPECT_EQ(copy.value(QStringLiteral("a")).value(), QVariant(2));
}

TEST(OvParamListTest, UniteTakesTypeValueAndDomain)
{
    OvParamTypePtr a = makeType(OvParamType::Value, QStringLiteral("a"));
    OvParamList mine;
    mine.append(OvParam(a, 1, OvDomainInMemory));
    OvParamList other;
    other.append(OvParam(a, 2, OvDomainStored));
    other.append(OvParam(makeType(OvParamType::Value, QStringLiteral("b")), 3, OvDomainDevice));

    // The entry for "a" is replaced as a whole, value and domain, and not added a second time,
    // which leaves two keys.
    mine.unite(other);
    EXPECT_EQ(mine.value(QStringLiteral("a")).value(), QVariant(2));
    EXPECT_EQ(mine.value(QStringLiteral("a")).domain(), OvDomainStored);
    EXPECT_EQ(mine.value(QStringLiteral("b")).domain(), OvDomainDevice);
    EXPECT_EQ(mine.keys().size(), 2);
}

TEST(OvParamListTest, GroupsAndSubGroups)
{
    EXPECT_EQ(OvParamList().groupList(), QStringList{QString()});

    struct Entry { const char *name; const char *group; const char *subGroup; };
    // p4 has neither group nor subgroup, and p1 and p5 share both, so repeats and empty names are
    // covered.
    const Entry entries[] = {{"p1", "A", "x"}, {"p2", "A", "y"}, {"p3", "B", "x"}, {"p4", "", ""}, {"p5", "A", "x"}};
    OvParamList list;
    for (const Entry &entry: entries) {
        OvParamTypePtr type = makeType(OvParamType::Value, QLatin1String(entry.name));
        type->group = QLatin1String(entry.group);
        type->subGroup = QLatin1String(entry.subGroup);
        list.append(OvParam(type, QVariant(), OvDomainInMemory));
    }

    QStringList groups = list.groupList();
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups.first(), QString());
    // Only the empty entry has a fixed place, at the front; sorting makes the rest comparable
    // without relying on their order.
    groups.sort();
    EXPECT_EQ(groups, (QStringList{QString(), QStringLiteral("A"), QStringLiteral("B")}));

    // The empty subgroup is listed although no parameter of group A has one.
    QStringList subGroups = list.subGroupList(QStringLiteral("A"));
    EXPECT_EQ(subGroups.first(), QString());
    subGroups.sort();
    EXPECT_EQ(subGroups, (QStringList{QString(), QStringLiteral("x"), QStringLiteral("y")}));

    QStringList names = list.paramList(QStringLiteral("A"), QStringLiteral("x")).keys();
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("p1"), QStringLiteral("p5")}));
    // Group names are compared with case, so "a" does not find "A".
    EXPECT_TRUE(list.paramList(QStringLiteral("a"), QStringLiteral("x")).isEmpty());
}

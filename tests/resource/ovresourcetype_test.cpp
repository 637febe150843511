/*
 * Exercises how a resource type combines what it inherits from its parents and how a type pool
 * finds types. Types name their parents by id, so a test first registers them in a pool; parameter
 * lists and camera checks then walk from a type through the pool to its ancestors. Tests that need
 * this walk share the process-wide pool and keep to separate id offsets, since nothing here takes
 * their types out again. The lookup and map tests build a pool of their own.
 */
#include <gtest/gtest.h>

#include <QtCore/QThread>

#include "resource/ovresourcetype.h"

namespace {

// Ids of this file stay clear of the other tests' types in the shared pool.
constexpr int kBase = 0x0E000000;

// The precedence test uses the description as a mark of origin: it names the type that declared
// the parameter.
OvParamTypePtr paramType(const QString &name, const QString &description = QString())
{
    OvParamTypePtr type(new OvParamType());
    type->type = OvParamType::Value;
    type->name = name;
    type->description = description;
    return type;
}

// Ids are offsets from kBase. A parent of 0 means no parent and yields a default OvId, so offset 0
// cannot serve as a primary parent.
OvResourceTypePtr makeType(int id, const QString &name, int parent = 0, QList<int> additional = {})
{
    OvResourceTypePtr type(new OvResourceType());
    type->setId(OvId(kBase + id));
    type->setName(name);
    type->setParentId(parent ? OvId(kBase + parent) : OvId());
    for (int extra: additional)
        type->addAdditionalParent(OvId(kBase + extra));
    return type;
}

// Returns the first match. The text for a missing name keeps that case apart from a parameter with
// an empty description.
QString descriptionOf(const QList<OvParamTypePtr> &list, const QString &name)
{
    for (const OvParamTypePtr &type: list) {
        if (type->name == name)
            return type->description;
    }
    return QStringLiteral("<none>");
}

class OvResourceTypeTest: public ::testing::Test
{
protected:
    void SetUp() override { pool = OvResourceTypePool::instance(); }
    void add(const OvResourceTypePtr &type) { pool->addResourceType(type); }
    OvResourceTypePool *pool = nullptr;
};

} // namespace

TEST_F(OvResourceTypeTest, ParameterPrecedenceOwnThenPrimaryThenAdditional)
{
    OvResourceTypePtr primary = makeType(1, QStringLiteral("Primary"));
    primary->addParamType(paramType(QStringLiteral("shared"), QStringLiteral("primary")));
    primary->addParamType(paramType(QStringLiteral("both"), QStringLiteral("primary")));
    primary->addParamType(paramType(QStringLiteral("p"), QStringLiteral("primary")));
    OvResourceTypePtr extra = makeType(2, QStringLiteral("Extra"));
    extra->addParamType(paramType(QStringLiteral("both"), QStringLiteral("extra")));
    extra->addParamType(paramType(QStringLiteral("e"), QStringLiteral("extra")));
    // Offset 99 is never registered, so the walk has to pass over a parent the pool does not know.
    OvResourceTypePtr child = makeType(3, QStringLiteral("Child"), 1, {2, 99});
    child->addParamType(paramType(QStringLiteral("shared"), QStringLiteral("own")));
    add(primary);
    add(extra);
    add(child);

    const QList<OvParamTypePtr> &list = child->paramTypeList();
    // Six declarations, with "shared" and "both" declared twice, leave four names.
    EXPECT_EQ(list.size(), 4);
    EXPECT_EQ(descriptionOf(list, QStringLiteral("shared")), QStringLiteral("own"));
    EXPECT_EQ(descriptionOf(list, QStringLiteral("both")), QStringLiteral("primary"));
    EXPECT_EQ(descriptionOf(list, QStringLiteral("p")), QStringLiteral("primary"));
    EXPECT_EQ(descriptionOf(list, QStringLiteral("e")), QStringLiteral("extra"));

    child->addParamType(paramType(QStringLiteral("late")));
    EXPECT_EQ(child->paramTypeList().size(), 4) << "the combined list is built once";
}

TEST_F(OvResourceTypeTest, ParentLists)
{
    // An additional parent equal to the primary one is not listed again, but a repeat among the
    // additional ones stays: 1 with {1, 2, 2} gives 1, 2, 2.
    OvResourceTypePtr type = makeType(10, QStringLiteral("T"), 1, {1, 2, 2});
    EXPECT_EQ(type->allParentList(), (QList<OvId>{OvId(kBase + 1), OvId(kBase + 2), OvId(kBase + 2)}));
    OvResourceTypePtr orphan = makeType(11, QStringLiteral("O"));
    // Without a primary parent the list still has one entry, the default id, so callers must not
    // take it for empty.
    EXPECT_EQ(orphan->allParentList(), QList<OvId>{OvId()});
}

TEST_F(OvResourceTypeTest, CameraTypesByAncestry)
{
    add(makeType(20, QStringLiteral("Camera")));
    add(makeType(21, QStringLiteral("Model"), 20));
    add(makeType(22, QStringLiteral("Other")));
    // Reaches "Camera" through its additional parent 21; the primary parent 22 leads nowhere.
    add(makeType(23, QStringLiteral("Mixed"), 22, {21}));
    // The name comparison is case-sensitive, so this root type is no camera.
    add(makeType(24, QStringLiteral("camera")));
    // Parent 77 is not in the pool; the walk ends there and the answer is false.
    add(makeType(25, QStringLiteral("Lost"), 77));

    struct Case { int id; bool camera; };
    for (const Case c: {Case{20, true}, Case{21, true}, Case{22, false}, Case{23, true}, Case{24, false}, Case{25, false}})
        EXPECT_EQ(pool->getResourceType(OvId(kBase + c.id))->isCamera(), c.camera) << c.id;
}

TEST_F(OvResourceTypeTest, ACycleOfParentsNeitherHangsNorDeadlocks)
{
    // The primary parents form a ring: 30 -> 31 -> 32 -> 30.
    OvResourceTypePtr a = makeType(30, QStringLiteral("A"), 31);
    OvResourceTypePtr b = makeType(31, QStringLiteral("B"), 32);
    OvResourceTypePtr c = makeType(32, QStringLiteral("C"), 30);
    a->addParamType(paramType(QStringLiteral("a")));
    b->addParamType(paramType(QStringLiteral("b")));
    c->addParamType(paramType(QStringLiteral("c")));
    add(a);
    add(b);
    add(c);

    // Each thread starts the walk at another type of the cycle.
    QList<QThread *> threads;
    QList<OvResourceTypePtr> starts{a, b, c};
    for (const OvResourceTypePtr &start: starts) {
        // The shared pointer is captured by value, so the type stays alive for as long as the
        // thread's function does.
        threads << QThread::create([start] {
            start->paramTypeList();
            start->isCamera();
        });
        threads.last()->start();
    }
    for (QThread *thread: threads) {
        // The time limit turns a hang into a failure. The wait has to succeed before the delete,
        // because destroying a running QThread aborts the program.
        ASSERT_TRUE(thread->wait(5000)) << "cycle walk did not end";
        delete thread;
    }
    EXPECT_FALSE(a->isCamera());
    // The type's own parameter must come first; how many the rest of the ring adds is left open.
    EXPECT_GE(a->paramTypeList().size(), 1);
    EXPECT_EQ(a->paramTypeList().first()->name, QStringLiteral("a"));
}

TEST_F(OvResourceTypeTest, LookupsByNameManufacturerAndPrefix)
{
    // A local pool, because replaceResourceTypeList() below would empty the shared one for the
    // other tests.
    OvResourceTypePool local;
    OvResourceTypePtr ab = makeType(40, QStringLiteral("AB"));
    ab->setManufacture(QStringLiteral("M"));
    OvResourceTypePtr abc = makeType(41, QStringLiteral("ABC"));
    abc->setManufacture(QStringLiteral("M"));
    OvResourceTypePtr other = makeType(42, QStringLiteral("ABCD"));
    other->setManufacture(QStringLiteral("N"));
    local.addResourceTypeList({ab, abc, other});

    // Both "AB" and "ABC" are prefixes of "ABCD", and the longer one is expected. The exact match
    // belongs to manufacturer "N" and does not count.
    EXPECT_EQ(local.getLikeResourceTypeId(QStringLiteral("M"), QStringLiteral("ABCD")), abc->getId());
    EXPECT_EQ(local.getLikeResourceTypeId(QStringLiteral("M"), QStringLiteral("AB")), ab->getId());
    EXPECT_EQ(local.getLikeResourceTypeId(QStringLiteral("M"), QStringLiteral("X")), OvId());
    EXPECT_EQ(local.getResourceTypeId(QStringLiteral("N"), QStringLiteral("ABCD"), false), other->getId());
    EXPECT_EQ(local.getResourceTypeId(QStringLiteral("M"), QStringLiteral("ABCD"), false), OvId());
    EXPECT_EQ(local.getResourceTypeByName(QStringLiteral("ABC")), abc);
    EXPECT_TRUE(local.getResourceTypeByName(QStringLiteral("abc")).isNull());

    local.replaceResourceTypeList({});
    EXPECT_TRUE(local.getResourceTypeMap().isEmpty());
}

TEST_F(OvResourceTypeTest, LaterTypeOfOneIdWinsAndMapIsOrderedUnsigned)
{
    OvResourceTypePool local;
    OvResourceTypePtr negative(new OvResourceType());
    // Read as unsigned, -3 is 0xFFFFFFFD and sorts behind 0x0E000032; a signed order would put it
    // first.
    negative->setId(OvId(-3));
    OvResourceTypePtr first = makeType(50, QStringLiteral("first"));
    OvResourceTypePtr second = makeType(50, QStringLiteral("second"));
    local.addResourceTypeList({negative, first, second});
    const QMap<OvId, OvResourceTypePtr> map = local.getResourceTypeMap();
    ASSERT_EQ(map.size(), 2);
    EXPECT_EQ(map.first()->getName(), QStringLiteral("second"));
    EXPECT_EQ(map.lastKey(), OvId(-3));
}

/*
 * Checks the typed parameters of a resource: the list derived from its type and parent type, reads
 * and writes through the three domains, and the PTZ capability bits. The types are registered once
 * in the process-wide type pool, and each typed test then creates its own resource from
 * makeTyped(), so a written value stays within one test. Results are compared on three sides: the
 * return value, the value itself and the signals sent.
 */
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include "resource/ovresourcetype.h"
#include "support/resource_testresources.h"

namespace {

// The type pool is one instance for the process, so these ids must not collide with types
// registered elsewhere.
constexpr int kParentTypeId = 0x0C000001;
constexpr int kTypeId = 0x0C000002;

OvParamTypePtr paramType(const QString &name, OvParamType::DataType kind, const QVariant &defaultValue = QVariant())
{
    OvParamTypePtr type(new OvParamType());
    type->type = kind;
    type->name = name;
    type->defaultValue = defaultValue;
    return type;
}

// One type with a parent, registered once for every test of this file.
void registerTypes()
{
    static bool registered = false;
    // Every makeTyped() call comes through here, while the type pool outlives the single test; the
    // flag keeps the types from being added again.
    if (registered)
        return;
    registered = true;

    OvResourceTypePtr parent(new OvResourceType());
    parent->setId(OvId(kParentTypeId));
    parent->addParamType(paramType(QStringLiteral("shared"), OvParamType::Value, QStringLiteral("parent")));
    parent->addParamType(paramType(QStringLiteral("ptzCapabilities"), OvParamType::Value));

    OvResourceTypePtr type(new OvResourceType());
    type->setId(OvId(kTypeId));
    type->setParentId(OvId(kParentTypeId));
    type->addParamType(paramType(QStringLiteral("shared"), OvParamType::Value, QStringLiteral("own")));
    // The default 5 and the maximum 10 are what the write test relies on: 7 is accepted, 11
    // refused.
    OvParamTypePtr range = paramType(QStringLiteral("range"), OvParamType::MinMaxStep, 5);
    range->maxValue = 10;
    type->addParamType(range);
    OvParamTypePtr locked = paramType(QStringLiteral("locked"), OvParamType::Value, 1);
    locked->readOnly = true;
    type->addParamType(locked);
    OvParamTypePtr virtualOnly = paramType(QStringLiteral("virtual"), OvParamType::Value, 2);
    virtualOnly->physical = false;
    type->addParamType(virtualOnly);

    OvResourceTypePool::instance()->addResourceTypeList({parent, type});
}

TestResourcePtr makeTyped()
{
    registerTypes();
    TestResourcePtr resource = makeTestResource(QStringLiteral("typed"));
    resource->setTypeId(OvId(kTypeId));
    return resource;
}

} // namespace

TEST(OvResourceParamTest, ListIsBuiltFromTheTypeWithDefaults)
{
    TestResourcePtr resource = makeTyped();
    const OvParamList params = resource->getResourceParamList();
    // Two parameters of the parent and four of the type give five names, since "shared" is in
    // both. The type's own definition wins over the parent's.
    EXPECT_EQ(params.keys().size(), 5);
    EXPECT_EQ(params.value(QStringLiteral("shared")).value(), QVariant(QStringLiteral("own")));
    EXPECT_EQ(params.value(QStringLiteral("range")).value(), QVariant(5));
    for (const OvParam &param: params.list())
        EXPECT_EQ(param.domain(), OvDomainInMemory);
}

TEST(OvResourceParamTest, ReadsByDomain)
{
    TestResourcePtr resource = makeTyped();
    QSignalSpy done(resource.data(), &OvResource::asyncParamGetDone);
    struct Case { const char *name; OvDomain domain; bool result; QVariant value; };
    // An unknown name leaves the caller's variable alone. A known parameter that the domain cannot
    // deliver returns false but still fills in its current value, as "virtual" does with 2.
    const Case cases[] = {
        {"missing", OvDomainInMemory, false, QStringLiteral("untouched")},
        {"range", OvDomainInMemory, true, 5},
        {"range", OvDomainStored, true, 5},
        {"virtual", OvDomainStored, false, 2},
        {"virtual", OvDomainDevice, false, 2},
        {"range", OvDomainDevice, false, 5},
    };
    for (const Case &c: cases) {
        // Set anew for each case, so a value left by the previous read cannot pass for a result.
        QVariant value = QStringLiteral("untouched");
        EXPECT_EQ(resource->getParam(QLatin1String(c.name), value, c.domain), c.result) << c.name << c.domain;
        EXPECT_EQ(value, c.value) << c.name << c.domain;
        EXPECT_EQ(done.last().at(3).toBool(), c.result);
        // On failure the signal carries an invalid value even where the caller's variable received
        // one: a device read of "range" gives 5 to the caller and nothing valid to listeners.
        if (!c.result) {
            EXPECT_FALSE(done.last().at(2).isValid());
        }
    }
}

TEST(OvResourceParamTest, WritesAnnounceChangesAndRefusals)
{
    TestResourcePtr resource = makeTyped();
    QSignalSpy changed(resource.data(), &OvResource::parameterValueChanged);
    QSignalSpy done(resource.data(), &OvResource::asyncParamSetDone);

    EXPECT_TRUE(resource->setParam(QStringLiteral("range"), 5, OvDomainInMemory));
    EXPECT_EQ(changed.count(), 0) << "an equal value changes nothing";

    EXPECT_TRUE(resource->setParam(QStringLiteral("range"), 7, OvDomainStored));
    ASSERT_EQ(changed.count(), 1);
    const OvParam announced = changed.last().at(1).value<OvParam>();
    EXPECT_EQ(announced.value(), QVariant(5)) << "carries the previous value";
    EXPECT_EQ(announced.domain(), OvDomainStored) << "and the new domain";

    // 11 exceeds the maximum of 10. The refusal must leave value and domain as the last good write
    // set them, 7 and stored, although this call named the in-memory domain.
    EXPECT_FALSE(resource->setParam(QStringLiteral("range"), 11, OvDomainInMemory));
    const OvParam kept = resource->getResourceParamList().value(QStringLiteral("range"));
    EXPECT_EQ(kept.value(), QVariant(7));
    EXPECT_EQ(kept.domain(), OvDomainStored) << "a refused value keeps its old domain";

    for (OvDomain domain: {OvDomainInMemory, OvDomainStored, OvDomainDevice})
        EXPECT_FALSE(resource->setParam(QStringLiteral("locked"), 9, domain));
    EXPECT_FALSE(resource->setParam(QStringLiteral("missing"), 1, OvDomainInMemory));
    // 3 lies within the range, so it is the domain that causes the refusal, not the value.
    EXPECT_FALSE(resource->setParam(QStringLiteral("range"), 3, OvDomainDevice)) << "no device here";
    // A refused write is reported to listeners as well, with false as the fourth argument.
    EXPECT_FALSE(done.last().at(3).toBool());
}

TEST(OvResourceParamTest, DeprecatedPtzBitsReadAsTheirSuccessors)
{
    TestResourcePtr resource = makeTyped();
    QSignalSpy ptz(resource.data(), &OvResource::ptzCapabilitiesChanged);
    resource->setPtzCapabilities(Ov::PtzCapabilities(0x3));
    EXPECT_EQ(int(resource->getPtzCapabilities()), 0xC0);
    // 0x21 is the old bit 0x01 plus 0x20. The old bit reads as 0xC0 and 0x20 stays, which gives
    // 0xE0; clearing the absolute capability then takes 0x20 away and leaves 0xC0.
    resource->setPtzCapabilities(Ov::PtzCapabilities(0x21));
    EXPECT_EQ(int(resource->getPtzCapabilities()), 0xE0);
    EXPECT_TRUE(resource->hasPtzCapabilities(Ov::ContinuousPanTiltCapability));
    resource->setPtzCapability(Ov::AbsolutePtzCapability, false);
    EXPECT_EQ(int(resource->getPtzCapabilities()), 0xC0);
    EXPECT_EQ(ptz.count(), 3);

    TestResourcePtr untyped = makeTestResource(QStringLiteral("u"));
    QSignalSpy untypedPtz(untyped.data(), &OvResource::ptzCapabilitiesChanged);
    untyped->setPtzCapabilities(Ov::AbsolutePtzCapability);
    // The signal is sent although the value still reads as 0, so it does not prove that anything
    // was stored.
    EXPECT_EQ(untypedPtz.count(), 1);
    EXPECT_EQ(int(untyped->getPtzCapabilities()), 0);
}

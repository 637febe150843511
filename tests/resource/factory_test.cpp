/*
 * Checks which resource the server camera factory makes for a type id. A type that leads to Camera
 * through its parents gives a server camera, the storage type gives a storage, and other types
 * give a null pointer. After that, the fields passed along are applied to the new resource. The
 * tests share one set of types, registered in the process-wide pool on first use.
 */
#include <gtest/gtest.h>

#include "devices/ovabstractstorageresource.h"
#include "resource/ovresourcetype.h"
#include "resource/ovservercamerafactory.h"

namespace {

// Types 0x5101.. in the process-wide pool: Camera, a camera model two levels
// down, a type that is a camera only through an additional parent, a media
// server, the storage and a lower-case "storage".
struct FactoryTypes
{
    // The id unknown is never added to the pool, so that the factory can be asked for a type that
    // isn't there.
    OvId camera{0x5101}, model{0x5102}, subModel{0x5103}, mixed{0x5104}, server{0x5105},
        storage{0x5106}, lowerStorage{0x5107}, unknown{0x51FF};

    FactoryTypes()
    {
        add(camera, "Camera", 0);
        add(model, "Model", camera);
        add(subModel, "SubModel", model);
        // The parent is given by its id, so it can be named here before server itself is added.
        // Camera is reachable only through the additional parent.
        OvResourceTypePtr m = add(mixed, "Mixed", server);
        m->addAdditionalParent(camera);
        add(server, "Server", 0);
        add(storage, "Storage", 0);
        add(lowerStorage, "storage", 0);
    }

    OvResourceTypePtr add(OvId id, const char *name, OvId parent)
    {
        OvResourceTypePtr type(new OvResourceType);
        type->setId(id);
        type->setName(QString::fromLatin1(name));
        type->setParentId(parent);
        OvResourceTypePool::instance()->addResourceType(type);
        return type;
    }
};

// The local static registers the types once per process, on first use. create() registers nothing
// itself; it relies on its caller writing types().camera or the like, which is evaluated before
// the call.
const FactoryTypes &types()
{
    static const FactoryTypes t;
    return t;
}

OvResourcePtr create(OvId typeId, const QMap<QString, QString> &parameters = {})
{
    return OvServerCameraFactory::instance().createResource(typeId, parameters);
}

} // namespace

TEST(ServerCameraFactory, CameraTypesMakeServerCameras)
{
    // Camera itself, a type two levels below it, and one with Camera as additional parent.
    for (OvId id: {types().camera, types().subModel, types().mixed}) {
        const OvResourcePtr r = create(id);
        ASSERT_TRUE(r.dynamicCast<OvServerCamera>()) << id.toInt();
        EXPECT_EQ(r->getTypeId(), id);
        EXPECT_EQ(int(r->flags()), 0x248AD);
        EXPECT_EQ(r->toSharedPointer(), r) << "bound to its own pointer";
    }
}

TEST(ServerCameraFactory, OtherTypesMakeNothing)
{
    EXPECT_FALSE(create(types().server));
    EXPECT_FALSE(create(types().lowerStorage)) << "the storage name is case-sensitive";
    EXPECT_FALSE(create(types().unknown));
}

TEST(ServerCameraFactory, StorageKeepsTheTypeIdOfItsFields)
{
    const OvResourcePtr storage = create(types().storage, {{"url", "smb://nas/share"}});
    ASSERT_TRUE(storage);
    EXPECT_FALSE(storage.dynamicCast<OvNetworkResource>());
    EXPECT_TRUE(storage.dynamicCast<OvAbstractStorageResource>());
    // Without a typeId field a storage reports 0 and not the id it was created with. A camera
    // takes over the requested id.
    EXPECT_EQ(storage->getTypeId(), OvId(0));
    EXPECT_EQ(storage->getStatus(), OvResource::Offline);
    EXPECT_EQ(storage->getUrl(), QString("smb://nas/share"));

    EXPECT_EQ(create(types().storage, {{"typeId", "77"}})->getTypeId(), OvId(77));
}

TEST(ServerCameraFactory, FieldsReachTheCameraAfterItsTypeId)
{
    // The typeId field wins over the requested model, which shows that the fields are applied
    // after the type id was set. The unique id is the physical id followed by the parent id: ABC
    // and 12 give ABC12.
    const OvResourcePtr r = create(types().model, {{"typeId", "42"}, {"physicalId", "ABC"}, {"parentId", "12"},
                                                   {"name", "Gate"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getTypeId(), OvId(42));
    EXPECT_EQ(r->getName(), QString("Gate"));
    EXPECT_EQ(r->getUniqueId(), QString("ABC12"));
    EXPECT_EQ(create(types().model, {{"physicalId", "ABC"}, {"parentId", "7"}})->getUniqueId(), QString("ABC7"));

    auto camera = r.dynamicCast<OvServerCamera>();
    const QString url = camera->getUrl();
    // The update reports success yet must leave the address and the flags as they were.
    EXPECT_TRUE(camera->updateMACAddress());
    EXPECT_EQ(camera->getUrl(), url);
    EXPECT_EQ(int(camera->flags()), 0x248AD);
}

#pragma once

#include <string>

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "api/proto/businessAction.pb.h"
#include "api/proto/businessRule.pb.h"
#include "api/proto/camera.pb.h"
#include "api/proto/cameraServerItem.pb.h"
#include "api/proto/email.pb.h"
#include "api/proto/kvpair.pb.h"
#include "api/proto/layout.pb.h"
#include "api/proto/resource.pb.h"
#include "api/proto/server.pb.h"
#include "api/proto/setting.pb.h"
#include "api/proto/user.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "api/serializer/ovmotionregiontext.h"
#include "devices/ovabstractstorageresource.h"
#include "foundation/ovlog.h"
#include "resource/ovresourcetype.h"
#include "support/camera_testcamera.h"

// Bytes of fixtures/<name>.bin, encoded outside the code by
// fixtures/make_fixtures.sh and compiled into the test program.
inline QByteArray serializerFixture(const char *name)
{
    QFile file(QStringLiteral(":/serializer_fixtures/%1.bin").arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing fixture " << name;
        return QByteArray();
    }
    return file.readAll();
}

template <class Message>
Message parsedOutput(const QByteArray &bytes)
{
    Message message;
    EXPECT_TRUE(message.ParseFromArray(bytes.constData(), bytes.size())) << "the writer's output parses";
    return message;
}

// The resource types the fixtures name, in the process-wide pool: 3 is the
// camera type (parameters "brightness" and "contrast"), 8 the storage type,
// 55 the media server's. 77 is a type no factory makes.
constexpr int kCameraTypeId = 3;
constexpr int kStorageTypeId = 8;
constexpr int kServerTypeId = 55;
constexpr int kUnknownTypeId = 77;

inline OvResourceTypeList serializerTestTypes()
{
    OvResourceTypePtr camera(new OvResourceType);
    camera->setId(kCameraTypeId);
    camera->setName(QStringLiteral("Camera"));
    for (const char *name: {"brightness", "contrast"}) {
        OvParamTypePtr param(new OvParamType);
        param->name = QLatin1String(name);
        param->type = OvParamType::Value;
        param->id = name[0] == 'b' ? 4 : 5;
        param->setDefaultValue(QStringLiteral("0"));
        camera->addParamType(param);
    }
    OvResourceTypePtr storage(new OvResourceType);
    storage->setId(kStorageTypeId);
    storage->setName(QStringLiteral("Storage"));
    OvResourceTypePtr server(new OvResourceType);
    server->setId(kServerTypeId);
    server->setName(QStringLiteral("Server"));
    return {camera, storage, server};
}

inline void installSerializerTestTypes()
{
    OvResourceTypePool::instance()->replaceResourceTypeList(serializerTestTypes());
}

// Makes test cameras (virtual cameras) for type 3 and storages for type 8,
// and records every parameter map it was given.
class TestCameraFactory: public OvResourceFactory
{
public:
    OvResourcePtr createResource(OvId typeId, const QMap<QString, QString> &parameters) override
    {
        calls.append(parameters);
        OvResourcePtr resource;
        if (typeId == OvId(kCameraTypeId)) {
            resource = CameraTestCameraPtr(new CameraTestCamera);
            resource->setTypeId(typeId);
        } else if (typeId == OvId(kStorageTypeId)) {
            resource = OvResourcePtr(new OvAbstractStorageResource);
        } else {
            return OvResourcePtr();
        }
        resource->deserialize(parameters);
        return resource;
    }

    QList<QMap<QString, QString>> calls;
};

// The process log written into a temporary file at WARNING while it lives.
class TestLogFile
{
public:
    TestLogFile()
    {
        EXPECT_TRUE(m_dir.isValid());
        EXPECT_TRUE(OvLog::instance()->create(m_dir.path() + QStringLiteral("/serializer"), 1 << 20, 1, OV_LOG_WARNING));
    }
    ~TestLogFile() { OvLog::instance()->setLogLevel(OV_LOG_UNKNOWN); }

    QString text() const
    {
        QFile file(m_dir.path() + QStringLiteral("/serializer.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QTemporaryDir m_dir;
};

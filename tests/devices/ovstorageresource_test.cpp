/*
 * Checks the defaults of a storage resource, how it reads its parameters, the protocol
 * descriptions it offers, and how the plug-in factory picks a storage class for a URL. The factory
 * tests register differently tagged classes under schemes and recognise the chosen one by the type
 * of the object they get back.
 */
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include "devices/ovabstractstorageresource.h"
#include "devices/ovstoragepluginfactory.h"
#include "support/devices_printers.h"
#include "support/devices_teststorage.h"

namespace {

// A plug-in storage whose class tells which factory function made it.
template <int Tag>
class TaggedStorage: public DevicesNullStorage
{
public:
    static OvStorageResource *create() { return new TaggedStorage<Tag>(); }
    // A null pointer or another tag makes the cast give null, and so false.
    static bool is(OvStorageResource *storage) { return dynamic_cast<TaggedStorage<Tag> *>(storage); }
};

// Takes ownership of the storage, so the object is freed whatever the outcome, and a null result
// from the factory counts as not created.
bool created(OvStorageResource *storage, bool (*is)(OvStorageResource *))
{
    std::unique_ptr<OvStorageResource> owned(storage);
    return owned && is(owned.get());
}

} // namespace

TEST(StorageResource, DefaultsAndUniqueId)
{
    OvAbstractStorageResource storage;
    EXPECT_EQ(storage.getStatus(), OvResource::Offline);
    EXPECT_EQ(storage.getSpaceLimit(), 0);
    EXPECT_FALSE(storage.isUsedForWriting());
    // The unique id is the prefix followed by the URL as it stands, so an empty URL leaves the
    // bare prefix and a URL with a scheme keeps it.
    EXPECT_EQ(storage.getUniqueId(), QStringLiteral("storage://"));
    storage.setUrl(QStringLiteral("smb://nas/video"));
    EXPECT_EQ(storage.getUniqueId(), QStringLiteral("storage://smb://nas/video"));
    EXPECT_EQ(storage.getWeight(), 1.0f);
    EXPECT_EQ(storage.getLoad(), 0.0);
    EXPECT_EQ(storage.getTotalBitrate(), 0.0f);
}

TEST(StorageResource, DeserializeUsedForWritingAndSpaceLimit)
{
    struct Case
    {
        const char *value;
        bool initial;
        bool expected;
    };
    // Where a value is given, the field starts as the opposite of what is expected, so a skipped
    // write would show. Any number other than 0 means true and text that is no number means false;
    // an absent key keeps either start value.
    const Case cases[] = {{"2", false, true}, {"1", false, true}, {"0", true, false},
                          {"x", true, false}, {nullptr, true, true}, {nullptr, false, false}};
    for (const Case &c: cases) {
        OvAbstractStorageResource storage;
        storage.setUsedForWriting(c.initial);
        storage.setSpaceLimit(77);
        QMap<QString, QString> params{{QStringLiteral("url"), QStringLiteral("file:///a")}};
        if (c.value)
            params.insert(QStringLiteral("usedForWriting"), QString::fromLatin1(c.value));
        storage.deserialize(params);
        EXPECT_EQ(storage.isUsedForWriting(), c.expected) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(storage.getSpaceLimit(), 77) << "an absent key leaves the field";
        EXPECT_EQ(storage.getUrl(), QStringLiteral("file:///a"));
    }

    OvAbstractStorageResource storage;
    storage.deserialize({{QStringLiteral("spaceLimit"), QStringLiteral("5000000000")}});
    // Larger than 32 bits can hold, so the limit has to be read as a 64-bit number.
    EXPECT_EQ(storage.getSpaceLimit(), Q_INT64_C(5000000000));
    // Unreadable text sets the limit to 0, unlike an absent key, which leaves it alone.
    storage.deserialize({{QStringLiteral("spaceLimit"), QStringLiteral("lots")}});
    EXPECT_EQ(storage.getSpaceLimit(), 0);
}

TEST(StorageResource, ProtocolDescriptions)
{
    // Shown to users and matched against their input: byte for byte.
    const QString host = QString::fromLatin1(
        R"((([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9]))");
    const OvStorageProtocolDescription smb = OvAbstractStorageResource::getProtocolDescription(QStringLiteral("smb"));
    EXPECT_EQ(smb.protocol, QStringLiteral("smb"));
    EXPECT_EQ(smb.name, QStringLiteral("Windows Network Shared Resource"));
    EXPECT_EQ(smb.urlTemplate, QStringLiteral("\\\\<Computer Name>\\<Folder>"));
    EXPECT_EQ(smb.urlPattern, QLatin1String(R"(\\\\)") + host + QLatin1String(R"(\\.+)"));
    // Anchored so that the whole input has to match and not just some part of it.
    const QRegularExpression smbPattern(QRegularExpression::anchoredPattern(smb.urlPattern));
    ASSERT_TRUE(smbPattern.isValid());
    EXPECT_TRUE(smbPattern.match(QStringLiteral("\\\\nas-1.local\\video")).hasMatch());
    // At least one character must follow the backslash after the host, so an empty folder is
    // refused.
    EXPECT_FALSE(smbPattern.match(QStringLiteral("\\\\nas-1.local\\")).hasMatch());
    EXPECT_FALSE(smbPattern.match(QStringLiteral("\\\\-bad\\video")).hasMatch());

    const OvStorageProtocolDescription cold = OvAbstractStorageResource::getProtocolDescription(QStringLiteral("coldstore"));
    EXPECT_EQ(cold.protocol, QStringLiteral("coldstore"));
    EXPECT_EQ(cold.name, QStringLiteral("Coldstore Network Storage"));
    EXPECT_EQ(cold.urlTemplate, QStringLiteral("coldstore://<Address>"));
    EXPECT_EQ(cold.urlPattern, QLatin1String("coldstore://") + host + QLatin1String("/?"));
    const QRegularExpression coldPattern(QRegularExpression::anchoredPattern(cold.urlPattern));
    // The closing slash is optional, hence one address with it and one without.
    EXPECT_TRUE(coldPattern.match(QStringLiteral("coldstore://10.0.0.5/")).hasMatch());
    EXPECT_TRUE(coldPattern.match(QStringLiteral("coldstore://box")).hasMatch());

    // Schemes are compared with case, so "SMB" is as unknown as "ftp", and an unknown scheme gives
    // a description with all fields empty.
    for (const char *scheme: {"SMB", "Coldstore", "", "ftp"}) {
        const OvStorageProtocolDescription none =
            OvAbstractStorageResource::getProtocolDescription(QString::fromLatin1(scheme));
        EXPECT_TRUE(none.protocol.isEmpty() && none.name.isEmpty() && none.urlTemplate.isEmpty()
                    && none.urlPattern.isEmpty())
            << scheme;
    }
}

TEST(StoragePluginFactory, ChoosesPluginByScheme)
{
    // A local factory keeps these registrations out of the process-wide instance.
    OvStoragePluginFactory factory;
    EXPECT_EQ(factory.createStorage(QStringLiteral("/no/scheme"), true), nullptr) << "no default yet";

    // The last argument makes this plug-in the default, which serves URLs without a scheme and,
    // when the caller allows it, unknown schemes.
    factory.registerStoragePlugin(QStringLiteral("file"), &TaggedStorage<1>::create, true);
    factory.registerStoragePlugin(QStringLiteral("smb"), &TaggedStorage<2>::create, false);

    EXPECT_TRUE(created(factory.createStorage(QStringLiteral("smb://nas/v"), false), &TaggedStorage<2>::is));
    EXPECT_TRUE(created(factory.createStorage(QStringLiteral("/no/scheme"), false), &TaggedStorage<1>::is))
        << "a URL without a scheme gets the default even without the flag";
    // With the flag off, an unknown scheme gives null instead of the default plug-in; the next
    // line allows the default.
    EXPECT_EQ(factory.createStorage(QStringLiteral("ftp://x/"), false), nullptr);
    EXPECT_TRUE(created(factory.createStorage(QStringLiteral("ftp://x/"), true), &TaggedStorage<1>::is));
    EXPECT_EQ(factory.createStorage(QStringLiteral("SMB://nas/v"), false), nullptr) << "case-sensitive";

    // Registering a scheme again replaces its plug-in: smb now gives tag 3 where it gave tag 2.
    factory.registerStoragePlugin(QStringLiteral("smb"), &TaggedStorage<3>::create, false);
    EXPECT_TRUE(created(factory.createStorage(QStringLiteral("smb://nas/v"), false), &TaggedStorage<3>::is));
    EXPECT_TRUE(created(factory.createStorage(QStringLiteral("ftp://x/"), true), &TaggedStorage<1>::is))
        << "registering without the default flag keeps the default";
}

TEST(StoragePluginFactory, InstanceIsProcessWide)
{
    OvStoragePluginFactory *instance = OvStoragePluginFactory::instance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(OvStoragePluginFactory::instance(), instance);
}

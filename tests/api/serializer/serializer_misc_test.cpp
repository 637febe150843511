/*
 * Small messages are covered here: connection info, key-value pairs, settings and e-mail. Readers
 * get targets that already hold data, which separates the rows they append from the single fields
 * they overwrite. Writer output is parsed with the generated protobuf classes, so a writer is
 * judged without help from the matching reader. Tests that write more than once reuse one byte
 * array, which must hold just the latest message.
 */
#include <gtest/gtest.h>

#include "business/ovemailattachment.h"
#include "connection/ovconnectinfo.h"
#include "serializer_testsupport.h"

// Two replies are read into the same record. Compatibility rows add up, 1 + 2 = 3 after the first
// reply and still 3 after the second, while the single fields take whatever the latest reply
// gives.
TEST(SerializerConnectInfo, ReplyFillsTheRecordAndAppendsRows)
{
    OvApiPbSerializer serializer;
    OvConnectInfoPtr info(new OvConnectInfo);
    info->compatibilityItems.append(OvCompatibilityItem(QStringLiteral("0"), QStringLiteral("old"), QStringLiteral("0")));
    serializer.deserializeConnectInfo(info, serializerFixture("connectinfo"));
    EXPECT_EQ(info->version, OvSoftwareVersion(2, 1, 0, 0));
    ASSERT_EQ(info->compatibilityItems.size(), 3);
    EXPECT_EQ(info->compatibilityItems[1].ver1, QStringLiteral("1.5"));
    EXPECT_EQ(info->compatibilityItems[1].comp1, QStringLiteral("Client"));
    EXPECT_EQ(info->compatibilityItems[1].ver2, QStringLiteral("1.4"));
    EXPECT_EQ(info->compatibilityItems[2].comp1, QStringLiteral("Server"));
    EXPECT_EQ(info->proxyPort, 7002);
    EXPECT_EQ(info->vtsGuid, QStringLiteral("{vts}"));
    EXPECT_EQ(info->publicIp, QStringLiteral("198.51.100.7"));
    EXPECT_EQ(info->brand, QStringLiteral("Marque"));

    // Values from the first reply must not linger: version, guid, address and brand fall back to
    // empty, and the port goes from 7002 to 7001.
    serializer.deserializeConnectInfo(info, serializerFixture("connectinfo_port"));
    EXPECT_EQ(info->version, OvSoftwareVersion());
    EXPECT_EQ(info->proxyPort, 7001);
    EXPECT_TRUE(info->vtsGuid.isEmpty() && info->publicIp.isEmpty() && info->brand.isEmpty());
    EXPECT_EQ(info->compatibilityItems.size(), 3);

    // A null pointer is accepted, and the reader creates the record itself.
    OvConnectInfoPtr none;
    serializer.deserializeConnectInfo(none, serializerFixture("connectinfo_port"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->proxyPort, 7001);
}

TEST(SerializerKvPairs, PairsAreGroupedByResourceInWireOrder)
{
    OvApiPbSerializer serializer;
    OvKvPairs pairs;
    // Indexing creates the list for resource 5, so the two pairs read for it land at positions 1
    // and 2.
    pairs[5].append(OvKvPair(QStringLiteral("first"), QStringLiteral("0")));
    serializer.deserializeKvPairs(pairs, serializerFixture("kvpairs"));
    // Checked before any further indexing, because looking up an absent key with [] would add it
    // and hide the fault.
    ASSERT_EQ(pairs.keys(), (QList<int>{2, 5}));
    ASSERT_EQ(pairs[2].size(), 1);
    EXPECT_EQ(pairs[2][0].value(), QStringLiteral("b"));
    ASSERT_EQ(pairs[5].size(), 3);
    EXPECT_EQ(pairs[5][1].value(), QStringLiteral("a"));
    EXPECT_EQ(pairs[5][2].name(), QStringLiteral("\u00e9"));
    EXPECT_EQ(pairs[5][2].value(), QStringLiteral("c"));
}

TEST(SerializerKvPairs, WritersUseTheResourceId)
{
    OvApiPbSerializer serializer;
    OvUserResourcePtr resource(new OvUserResource);
    resource->setId(42);

    // Old content makes the empty result meaningful: the buffer was cleared, not merely left
    // alone.
    QByteArray data("old");
    serializer.serializeKvPairs(resource, {}, data);
    EXPECT_TRUE(data.isEmpty()) << "an empty pair list writes nothing";

    // The boolean goes out as the text "True", capital letter included.
    serializer.serializeKvPair(resource, OvKvPair(QStringLiteral("flag"), true), data);
    pb::KvPairs written = parsedOutput<pb::KvPairs>(data);
    ASSERT_EQ(written.kvpair_size(), 1);
    EXPECT_EQ(written.kvpair(0).resourceid(), 42);
    EXPECT_EQ(written.kvpair(0).value(), "True");

    // Protobuf merges concatenated messages, so appending to the previous output would give 1 + 2
    // = 3 pairs. A count of 2 shows that the buffer was replaced.
    serializer.serializeKvPairs(resource, {OvKvPair(QStringLiteral("a"), 1), OvKvPair(QStringLiteral("b"), 2)}, data);
    written = parsedOutput<pb::KvPairs>(data);
    ASSERT_EQ(written.kvpair_size(), 2);
    EXPECT_EQ(written.kvpair(1).name(), "b");
    EXPECT_EQ(written.kvpair(1).resourceid(), 42);
}

TEST(SerializerSettings, SettingsRoundTrip)
{
    OvApiPbSerializer serializer;
    OvKvPairList settings{OvKvPair(QStringLiteral("kept"), QStringLiteral("1"))};
    serializer.deserializeSettings(settings, serializerFixture("settings"));
    ASSERT_EQ(settings.size(), 3);
    EXPECT_EQ(settings[1].name(), QStringLiteral("EMAIL_HOST"));
    EXPECT_EQ(settings[2].value(), QStringLiteral("25"));

    QByteArray data;
    // The list written is the one just read into, so the entry it held beforehand goes out too and
    // the host stays at index 1.
    serializer.serializeSettings(settings, data);
    const pb::Settings written = parsedOutput<pb::Settings>(data);
    ASSERT_EQ(written.setting_size(), 3);
    EXPECT_EQ(written.setting(1).value(), "smtp.example.org");
}

TEST(SerializerEmail, OneMailWithItsAttachmentsWhole)
{
    OvApiPbSerializer serializer;
    QByteArray data;
    // Even with no recipients and null texts one mail is written, with subject and body present
    // but empty. The timeout belongs to the outer message, not to the mail.
    serializer.serializeEmail({}, QString(), QString(), {}, 300, data);
    pb::Emails written = parsedOutput<pb::Emails>(data);
    EXPECT_EQ(written.timeout(), 300);
    ASSERT_EQ(written.email_size(), 1);
    EXPECT_TRUE(written.email(0).has_subject() && written.email(0).has_body());
    EXPECT_EQ(written.email(0).to_size(), 0);

    OvEmailAttachmentPtr picture(new OvEmailAttachment);
    picture->fileName = QStringLiteral("shot.png");
    // The length is given because the content has zero bytes; without it the array would end after
    // the first four of the eleven bytes.
    picture->content = QByteArray("\x89PNG\0\0\x01\0end", 11);
    picture->mimeType = QStringLiteral("image/png");
    serializer.serializeEmail({QStringLiteral("a@x.org"), QStringLiteral("b@x.org")}, QStringLiteral("Sujet \u00e9"),
                              QStringLiteral("<p>body</p>"), {picture}, 20, data);
    written = parsedOutput<pb::Emails>(data);
    const pb::Email &email = written.email(0);
    ASSERT_EQ(email.to_size(), 2);
    EXPECT_EQ(email.to(1), "b@x.org");
    // Text travels as UTF-8, so U+00E9 becomes the two bytes c3 a9.
    EXPECT_EQ(email.subject(), "Sujet \xc3\xa9");
    ASSERT_EQ(email.attachment_size(), 1);
    EXPECT_EQ(email.attachment(0).content(), std::string("\x89PNG\0\0\x01\0end", 11));
    EXPECT_EQ(email.attachment(0).filename(), "shot.png");
    EXPECT_EQ(email.attachment(0).mimetype(), "image/png");
}

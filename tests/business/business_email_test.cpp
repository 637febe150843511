#include <gtest/gtest.h>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinessactions.h"
#include "business/ovbusinessstringshelper.h"
#include "connection/ovappserverconnectionfactory.h"
#include "business/ovemailattachment.h"
#include "business/ovemailsettings.h"
#include "devices/ovmediaserverresource.h"
#include "resource/ovresourcepool.h"
#include "support/messagecapture.h"

using namespace OvBusiness;

namespace {

const qint64 kTime = Q_INT64_C(1700000000123456);
const QString kTemplates = QStringLiteral(":/email_templates");

class EmailTestCamera: public OvNetworkResource
{
public:
    QString getUniqueId() const override { return QStringLiteral("cam-") + getPhysicalId(); }
};


// The heading that only the section of each event type shows.
const char *const kSectionMarkers[8] = {
    "Date(s) when the motion is detected:", "Date(s) when disconnect was detected:", "<h5>Details:</h5>",
    "<h5>Details:</h5>", "for IP address", "Input details:", "MediaServer failure information:",
    "Conflict detected at: "};

class EmailTemplates: public ::testing::Test
{
protected:
    void SetUp() override
    {
        OvResourcePool::setInstance(&pool);
        OvAppServerConnectionFactory::setDefaultUrl(QUrl(QStringLiteral("https://admin:secret@127.0.0.1:7443")));
        OvAppServerConnectionFactory::setPublicIp(QStringLiteral("198.51.100.7"));
        server.reset(new OvMediaServerResource());
        server->setId(OvId(7));
        server->setName(QStringLiteral("Server & Co"));
        server->setUrl(QStringLiteral("http://10.0.0.5:7001"));
        pool.addResource(server);
        camera.reset(new EmailTestCamera());
        camera->setId(OvId(9));
        camera->setName(QStringLiteral("<b>&\"x'"));
        camera->setPhysicalId(QStringLiteral("AA-BB"));
        camera->setParentId(server->getId());
        pool.addResource(camera);
    }

    void TearDown() override
    {
        OvAppServerConnectionFactory::setDefaultUrl(QUrl());
        OvResourcePool::setInstance(nullptr);
    }

    // A mail about two kinds of event of the type (one of them seen twice),
    // as the send-mail step builds its context.
    QVariantHash mailContext(EventType type, bool withSystemName) const
    {
        const bool onServer = type == ET_StorageFailure || type == ET_MediaServerFailure
            || type == ET_MediaServerConflict;
        OvBusinessEventParameters first;
        first.setEventType(type);
        first.setEventTimestamp(kTime);
        first.setEventResourceId(onServer ? server->getId() : camera->getId());
        OvBusinessEventParameters second = first;
        second.setEventTimestamp(kTime + Q_INT64_C(61000000));
        switch (type) {
        case ET_StorageFailure:
            first.setReasonCode(ER_StorageIoError);
            first.setReasonText(QStringLiteral("smb://nas/rec"));
            second.setReasonCode(ER_StorageTooSlow);
            second.setReasonText(QStringLiteral("smb://nas/rec"));
            break;
        case ET_NetworkIssue:
            first.setReasonCode(ER_NetworkRtpPacketLoss);
            first.setReasonText(QStringLiteral("100;107"));
            second.setReasonCode(ER_NetworkNoFrame);
            second.setReasonText(QStringLiteral("5"));
            break;
        case ET_MediaServerFailure:
            first.setReasonCode(ER_ServerTerminated);
            second.setReasonCode(ER_ServerStarted);
            break;
        case ET_CameraIpConflict:
            first.setSource(QStringLiteral("10.0.0.9"));
            first.setConflicts({QStringLiteral("AA-01"), QStringLiteral("AA-02")});
            break;
        case ET_CameraInput:
            first.setInputPortId(QStringLiteral("1"));
            second.setInputPortId(QStringLiteral("2"));
            break;
        case ET_MediaServerConflict:
            first.setSource(QStringLiteral("10.1.1.1"));
            first.setConflicts({QStringLiteral("10.1.1.2"), QStringLiteral("10.1.1.3")});
            break;
        default:
            break;
        }
        OvBusinessAggregationInfo info;
        info.append(first);
        info.append(second);
        info.append(second);
        const OvAbstractBusinessActionPtr action = OvBusinessActionFactory::createAction(AT_SendMail, first);
        action.staticCast<OvSendMailBusinessAction>()->setAggregationInfo(info);

        QVariantHash context = OvBusinessStringsHelper::eventDescriptionContext(action, info, false);
        const OvEmailTypeInfo typeInfo = OvBusinessStringsHelper::emailTypeInfo(type);
        context.insert(typeInfo.sectionKey, QStringLiteral("true"));
        context.insert(QStringLiteral("productLogoFilename"), QStringLiteral("cid:productLogo.png"));
        context.insert(QStringLiteral("eventLogoFilename"), QString(QStringLiteral("cid:") + typeInfo.pictureFileName));
        context.insert(QStringLiteral("companyUrl"), QStringLiteral("https://support.example.com/"));
        context.insert(QStringLiteral("supportEmail"), QStringLiteral("help@example.com"));
        if (withSystemName)
            context.insert(QStringLiteral("systemName"), QStringLiteral("Main site"));
        if (type == ET_CameraMotion)
            context.insert(QStringLiteral("screenshot"), QStringLiteral("cid:screenshot.jpeg"));
        return context;
    }

    OvResourcePool pool;
    OvMediaServerResourcePtr server;
    OvNetworkResourcePtr camera;
};

QString readGolden(const QString &name)
{
    QFile file(QStringLiteral(OV_BUSINESS_GOLDEN_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// OV_WRITE_GOLDEN=1 writes the rendered mails as the new golden files.
void writeGolden(const QString &name, const QString &html)
{
    QDir().mkpath(QStringLiteral(OV_BUSINESS_GOLDEN_DIR));
    QFile file(QStringLiteral(OV_BUSINESS_GOLDEN_DIR "/") + name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(html.toUtf8());
}

// Renders a template text from a folder of its own, beside the partials.
class TemplateFolder
{
public:
    explicit TemplateFolder(const QMap<QString, QByteArray> &files)
    {
        for (auto it = files.constBegin(); it != files.constEnd(); ++it)
            write(it.key(), it.value());
    }

    QString render(const QString &fileName, const QVariantHash &context) const
    {
        return OvBusinessStringsHelper::renderTemplateFromFile(m_dir.path(), fileName, context);
    }

    void write(const QString &fileName, const QByteArray &text) const
    {
        QFile file(m_dir.path() + QLatin1Char('/') + fileName);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(text);
    }

private:
    QTemporaryDir m_dir;
};

QString renderText(const QByteArray &text, const QVariantHash &context)
{
    return TemplateFolder({{QStringLiteral("t.mustache"), text}}).render(QStringLiteral("t.mustache"), context);
}

} // namespace

TEST_F(EmailTemplates, EachEventTypeRendersItsOwnSection)
{
    const bool write = qEnvironmentVariableIntValue("OV_WRITE_GOLDEN") == 1;
    for (int type = 0; type <= 7; ++type) {
        const QString html = OvBusinessStringsHelper::renderTemplateFromFile(
            kTemplates, QStringLiteral("container.mustache"), mailContext(EventType(type), type != 1));
        const QString golden = QStringLiteral("mail_type%1.html").arg(type);
        if (write)
            writeGolden(golden, html);
        EXPECT_EQ(html, readGolden(golden)) << golden.toStdString();

        for (int other = 0; other <= 7; ++other) {
            const bool own = QLatin1String(kSectionMarkers[other]) == QLatin1String(kSectionMarkers[type]);
            EXPECT_EQ(html.count(QLatin1String(kSectionMarkers[other])), own ? 1 : 0) << type << " shows " << other;
        }
        EXPECT_EQ(html.contains(QLatin1String("External Link")), type == 0) << type;
        EXPECT_EQ(html.contains(QLatin1String("Internal Link")), type == 0) << type;
        EXPECT_FALSE(html.contains(QLatin1String("secret"))) << type;
        EXPECT_TRUE(html.startsWith(QLatin1String(
            "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"")))
            << type;
    }
}

TEST_F(EmailTemplates, ValuesAreEscapedAndTheSystemNameIsOptional)
{
    const QString motion = OvBusinessStringsHelper::renderTemplateFromFile(
        kTemplates, QStringLiteral("container.mustache"), mailContext(ET_CameraMotion, true));
    EXPECT_TRUE(motion.contains(QLatin1String("Motion on Camera: &lt;b&gt;&amp;&quot;x&apos;</h4>"))) << qPrintable(motion);
    EXPECT_FALSE(motion.contains(QLatin1String("<b>&\"x'")));
    EXPECT_TRUE(motion.contains(QLatin1String("Some events occurred with your system: <i>Main site</i></p>")));
    EXPECT_TRUE(motion.contains(QLatin1String(
        "href=\"https://198.51.100.7:7443/web/camera?physical_id=AA-BB&amp;pos=1700000000123\"")));
    EXPECT_TRUE(motion.contains(QLatin1String("<img src=\"cid:screenshot.jpeg\" alt=\"Screenshot\" />")));

    const QString unnamed = OvBusinessStringsHelper::renderTemplateFromFile(
        kTemplates, QStringLiteral("container.mustache"), mailContext(ET_MediaServerFailure, false));
    EXPECT_TRUE(unnamed.contains(QLatin1String("Some events occurred with your system.</p>")));
    EXPECT_TRUE(unnamed.contains(QLatin1String("Media Server Failure: Server &amp; Co</h4>")));
    EXPECT_FALSE(unnamed.contains(QLatin1String("Screenshot")));

    QVariantHash emptyName = mailContext(ET_MediaServerFailure, false);
    emptyName.insert(QStringLiteral("systemName"), QString());
    EXPECT_EQ(OvBusinessStringsHelper::renderTemplateFromFile(kTemplates, QStringLiteral("container.mustache"),
                                                              emptyName),
              unnamed)
        << "an empty system name is no system name";
}

TEST(EmailRenderer, ContextValuesBecomeTemplateData)
{
    const QByteArray section = "{{#v}}set{{/v}}{{^v}}unset{{/v}}";
    struct Case
    {
        const char *name;
        QVariant value;
        const char *result;
    };
    const Case cases[] = {
        {"missing", QVariant(), "unset"},
        {"invalid value", QVariant(), "unset"},
        {"empty text", QString(), "unset"},
        {"false", false, "unset"},
        {"true", true, "set"},
        {"text", QStringLiteral("x"), "set"},
        {"zero", 0, "set"},
        {"empty list", QVariantList(), "unset"},
    };
    for (const Case &c: cases) {
        QVariantHash context;
        if (QLatin1String(c.name) != QLatin1String("missing"))
            context.insert(QStringLiteral("v"), c.value);
        EXPECT_EQ(renderText(section, context), QLatin1String(c.result)) << c.name;
    }

    QVariantHash item;
    item.insert(QStringLiteral("n"), 42);
    item.insert(QStringLiteral("big"), Q_INT64_C(1700000000123));
    QVariantMap map;
    map.insert(QStringLiteral("k"), QStringLiteral("map"));
    QVariantHash context;
    context.insert(QStringLiteral("items"), QVariantList{item, item});
    context.insert(QStringLiteral("names"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
    context.insert(QStringLiteral("m"), map);
    context.insert(QStringLiteral("html"), QStringLiteral("<a href=\"x\">'&'</a>"));
    EXPECT_EQ(renderText("{{#items}}[{{n}} {{big}}]{{/items}} {{#names}}{{.}};{{/names}} {{#m}}{{k}}{{/m}} {{m.k}} {{html}}",
                         context),
              QStringLiteral("[42 1700000000123][42 1700000000123] a;b; map map "
                             "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;"));
}

TEST(EmailRenderer, PartialsComeFromTheTemplateFolder)
{
    const TemplateFolder folder({{QStringLiteral("main.mustache"), "<{{>part}}|{{>absent}}|{{>part}}>"},
                                 {QStringLiteral("part.mustache"), "p={{v}}"},
                                 {QStringLiteral("loop.mustache"), "{{>loop}}"}});
    QVariantHash context;
    context.insert(QStringLiteral("v"), QStringLiteral("1"));
    context.insert(QStringLiteral("part"), QStringLiteral("a value, not the partial"));
    EXPECT_EQ(folder.render(QStringLiteral("main.mustache"), context), QStringLiteral("<p=1||p=1>"));

    EXPECT_EQ(folder.render(QStringLiteral("nosuch.mustache"), context), QString()) << "unreadable file";

    TestMessageCapture capture;
    EXPECT_EQ(folder.render(QStringLiteral("loop.mustache"), context), QString());
    EXPECT_EQ(capture.count(QStringLiteral("loop.mustache")), 1) << qPrintable(capture.all());

    // Parsed templates are kept by their text: a changed file renders anew,
    // and a template whose partial failed recovers once the partial is mended.
    folder.write(QStringLiteral("main.mustache"), "[{{>part}}]");
    EXPECT_EQ(folder.render(QStringLiteral("main.mustache"), context), QStringLiteral("[p=1]"));
    folder.write(QStringLiteral("part.mustache"), "{{#v}}never closed");
    EXPECT_EQ(folder.render(QStringLiteral("main.mustache"), context), QString());
    EXPECT_EQ(capture.count(QStringLiteral("main.mustache")), 1) << qPrintable(capture.all());
    folder.write(QStringLiteral("part.mustache"), "q={{v}}");
    EXPECT_EQ(folder.render(QStringLiteral("main.mustache"), context), QStringLiteral("[q=1]"));
}

TEST(EmailRenderer, TemplateErrorRendersNothingAndWarns)
{
    TestMessageCapture capture;
    QVariantHash context;
    context.insert(QStringLiteral("a"), QStringLiteral("x"));
    EXPECT_EQ(renderText("before {{#a}} never closed", context), QString());
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(capture.contains(QStringLiteral("Unclosed section"))) << qPrintable(capture.all());
}

TEST(EmailTypeInfo, SectionAndPicturePerEventType)
{
    const char *const sections[8] = {"typeCameraMotion", "typeCameraDisconnect", "typeStorageFailure",
                                     "typeNetworkIssue", "typeCameraIpConflict", "typeCameraInput",
                                     "typeMediaServerFailure", "typeMediaServerConflict"};
    const char *const pictures[8] = {"camera.png", "camera.png", "storage.png", "server.png",
                                     "camera.png", "camera.png", "server.png", "server.png"};
    for (int type = 0; type <= 7; ++type) {
        const OvEmailTypeInfo info = OvBusinessStringsHelper::emailTypeInfo(EventType(type));
        EXPECT_EQ(info.sectionKey, QLatin1String(sections[type]));
        EXPECT_EQ(info.pictureFileName, QLatin1String(pictures[type]));
        EXPECT_TRUE(info.attachments.isEmpty());
        const OvEmailAttachment picture(info.pictureFileName,
                                        QStringLiteral(":/skin/email_attachments/") + info.pictureFileName,
                                        QStringLiteral("image/png"));
        EXPECT_TRUE(picture.content.startsWith("\x89PNG\r\n\x1a\n")) << type;
    }
    for (int type: {8, 505, 602}) {
        const OvEmailTypeInfo info = OvBusinessStringsHelper::emailTypeInfo(EventType(type));
        EXPECT_TRUE(info.sectionKey.isEmpty());
        EXPECT_TRUE(info.pictureFileName.isEmpty());
    }
    EXPECT_TRUE(OvEmailAttachment(QStringLiteral("productLogo.png"),
                                  QStringLiteral(":/skin/email_attachments/productLogo.png"), QStringLiteral("image/png"))
                    .content.startsWith("\x89PNG"));
}

TEST(EmailAttachment, ReadsAFileOrADeviceWhole)
{
    const OvEmailAttachment missing(QStringLiteral("a.png"), QStringLiteral("/nonexistent/a.png"),
                                    QStringLiteral("image/png"));
    EXPECT_EQ(missing.fileName, QStringLiteral("a.png"));
    EXPECT_TRUE(missing.content.isEmpty());
    EXPECT_EQ(missing.mimeType, QStringLiteral("image/png"));

    QByteArray bytes("\xff\xd8\0\0jpeg\0", 9);
    QBuffer buffer(&bytes);
    const OvEmailAttachment picture(QStringLiteral("screenshot.jpeg"), buffer, QStringLiteral("image/jpeg"));
    EXPECT_EQ(picture.content, bytes) << "zero bytes included";
    EXPECT_TRUE(buffer.isOpen());
}

TEST(EmailAddress, OneAddressWithAShortTopLevelDomain)
{
    struct Case
    {
        const char *address;
        bool valid;
    };
    const Case cases[] = {
        {" User@Example.COM ", true},
        {"user.name+tag@mail.example.org", true},
        {"a_b%c-d@x-y.info", true},
        {"user@example.c", false},
        {"user@example.museum", false},
        {"a@x.com b@y.com", false},
        {"a@x.com;b@y.com", false},
        {"userexample.com", false},
        {"@example.com", false},
        {"", false},
    };
    for (const Case &c: cases)
        EXPECT_EQ(isValidEmailAddress(QLatin1String(c.address)), c.valid) << c.address;
}

TEST(EmailSettings, PairsWrittenAndReadBack)
{
    OvEmailSettings ssl;
    ssl.server = QStringLiteral("smtp.example.com");
    ssl.user = QStringLiteral("mailer@example.com");
    ssl.password = QStringLiteral("p4ss");
    ssl.signature = QStringLiteral("-- site");
    ssl.connectionType = OvEmailSettings::Ssl;
    ssl.port = 465;
    ssl.timeout = 99;
    ssl.simple = false;
    const OvKvPairList pairs = emailSettingsToKvPairs(ssl);
    QStringList written;
    for (const OvKvPair &pair: pairs)
        written << pair.name() + QLatin1Char('=') + pair.value();
    EXPECT_EQ(written, (QStringList{QStringLiteral("EMAIL_HOST=smtp.example.com"), QStringLiteral("EMAIL_PORT=465"),
                                    QStringLiteral("EMAIL_HOST_USER=mailer@example.com"),
                                    QStringLiteral("EMAIL_FROM=mailer@example.com"),
                                    QStringLiteral("EMAIL_HOST_PASSWORD=p4ss"), QStringLiteral("EMAIL_USE_TLS=False"),
                                    QStringLiteral("EMAIL_USE_SSL=True"), QStringLiteral("EMAIL_SIMPLE=False"),
                                    QStringLiteral("EMAIL_TIMEOUT=20"), QStringLiteral("EMAIL_SIGNATURE=-- site")}));

    const OvEmailSettings back = emailSettingsFromKvPairs(pairs);
    EXPECT_EQ(back.server, ssl.server);
    EXPECT_EQ(back.user, ssl.user);
    EXPECT_EQ(back.password, ssl.password);
    EXPECT_EQ(back.signature, ssl.signature);
    EXPECT_EQ(back.connectionType, OvEmailSettings::Ssl);
    EXPECT_EQ(back.port, 0) << "the connection type's own port reads as 0";
    EXPECT_EQ(back.timeout, 20);
    EXPECT_FALSE(back.simple);

    struct Case
    {
        const char *name;
        OvKvPairList pairs;
        OvEmailSettings::ConnectionType type;
        int port;
    };
    const Case cases[] = {
        {"odd port stays", {OvKvPair(QStringLiteral("EMAIL_PORT"), 2525)}, OvEmailSettings::Unsecure, 2525},
        {"plain default port", {OvKvPair(QStringLiteral("EMAIL_PORT"), 25)}, OvEmailSettings::Unsecure, 0},
        {"TLS wins over SSL",
         {OvKvPair(QStringLiteral("EMAIL_USE_SSL"), true), OvKvPair(QStringLiteral("EMAIL_USE_TLS"), true),
          OvKvPair(QStringLiteral("EMAIL_PORT"), 587)},
         OvEmailSettings::Tls, 0},
        {"lower-case true is false",
         {OvKvPair(QStringLiteral("EMAIL_USE_TLS"), QStringLiteral("true")), OvKvPair(QStringLiteral("EMAIL_PORT"), 587)},
         OvEmailSettings::Unsecure, 587},
        {"port not a number", {OvKvPair(QStringLiteral("EMAIL_PORT"), QStringLiteral("smtp"))}, OvEmailSettings::Unsecure, 0},
    };
    for (const Case &c: cases) {
        const OvEmailSettings settings = emailSettingsFromKvPairs(c.pairs);
        EXPECT_EQ(settings.connectionType, c.type) << c.name;
        EXPECT_EQ(settings.port, c.port) << c.name;
    }

    OvEmailSettings defaults;
    defaults.connectionType = OvEmailSettings::Tls;
    EXPECT_EQ(emailSettingsToKvPairs(defaults)[1].value(), QStringLiteral("587"));
    EXPECT_TRUE(emailSettingsFromKvPairs({}).simple);
}

TEST(EmailSettings, PasswordNeverPrinted)
{
    OvEmailSettings settings;
    settings.server = QStringLiteral("smtp.example.com");
    settings.password = QStringLiteral("Pw-8f3Zq!");
    TestMessageCapture capture(TestMessageCapture::AllMessages);
    qDebug() << settings;
    qDebug() << emailSettingsToKvPairs(settings);
    const QString all = capture.all();
    EXPECT_FALSE(all.contains(QLatin1String("Pw-8f3Zq!"))) << qPrintable(all);
    EXPECT_EQ(all.count(QLatin1String("***")), 2) << qPrintable(all);
    EXPECT_TRUE(all.contains(QLatin1String("smtp.example.com"))) << qPrintable(all);
    EXPECT_TRUE(all.contains(QLatin1String("\"EMAIL_HOST_PASSWORD\", ***"))) << qPrintable(all);
}

TEST(EmailSettings, PresetsByMailDomain)
{
    TestMessageCapture capture;
    EXPECT_TRUE(smtpPresetFor(QStringLiteral("user@example.com")).server.isEmpty()) << "no presets are built in";
    EXPECT_EQ(capture.messages().size(), 0);

    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/smtp.json");
    auto writePresets = [&](const QByteArray &json) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
        file.close();
        ovSetSmtpPresetsPathForTest(path);
    };

    writePresets("{\"example.com\": {\"server\": \"smtp.example.com\", \"connectionType\": 2, \"port\": \"587\"},"
                 " \"mail.org\": {\"server\": \"smtp.mail.org\", \"connectionType\": 1, \"port\": 465}}");
    const OvSmtpPreset preset = smtpPresetFor(QStringLiteral(" user@example.com "));
    EXPECT_EQ(preset.server, QStringLiteral("smtp.example.com"));
    EXPECT_EQ(preset.connectionType, OvEmailSettings::Tls);
    EXPECT_EQ(preset.port, 587);
    EXPECT_TRUE(smtpPresetFor(QStringLiteral("user@Example.com")).server.isEmpty()) << "domains compare exactly";
    EXPECT_TRUE(smtpPresetFor(QStringLiteral("example.com")).server.isEmpty()) << "no address";
    const OvEmailSettings settings = defaultEmailSettingsFor(QStringLiteral("a@mail.org"));
    EXPECT_EQ(settings.server, QStringLiteral("smtp.mail.org"));
    EXPECT_EQ(settings.connectionType, OvEmailSettings::Ssl);
    EXPECT_EQ(settings.port, 465);
    EXPECT_EQ(settings.timeout, 20);
    EXPECT_EQ(capture.messages().size(), 0);

    for (const QByteArray &broken:
         {QByteArray("{\"example.com\": "), QByteArray("[1]"),
          QByteArray("{\"example.com\": {\"server\": \"s\", \"connectionType\": 2, \"port\": 1},"
                     " \"b.org\": {\"server\": \"s\", \"port\": 25}}"),
          QByteArray("{\"b.org\": {\"server\": \"s\", \"connectionType\": \"tls\", \"port\": 25}}")}) {
        writePresets(broken);
        EXPECT_TRUE(smtpPresetFor(QStringLiteral("user@example.com")).server.isEmpty()) << broken.constData();
        EXPECT_TRUE(smtpPresetFor(QStringLiteral("user@b.org")).server.isEmpty()) << broken.constData();
    }
    EXPECT_EQ(capture.count(QStringLiteral("Smtp Presets file could not be parsed!")), 4) << "once per file";
    ovSetSmtpPresetsPathForTest(QString());
}

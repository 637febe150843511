/*
 * Checks that event and action parameters survive their two transport forms: a packed text with
 * fields split by '$', and a variant map that also travels as JSON. Both forms leave out default
 * values, so reading must put the defaults back. Event texts drop their trailing separators,
 * whereas action texts keep all thirteen. Malformed, oversized or separator-bearing input must
 * still give defined values and leave neighbouring fields in place.
 */
#include <limits>

#include <gtest/gtest.h>

#include "business/ovbusinessactionparameters.h"
#include "business/ovbusinesseventparameters.h"
#include "support/messagecapture.h"

namespace {

// Builds and fills the parameters in one expression, so that each row of the case table can set
// just the fields it is about.
OvBusinessEventParameters eventParams(std::function<void(OvBusinessEventParameters &)> fill)
{
    OvBusinessEventParameters params;
    fill(params);
    return params;
}

// Gives all nine fields a value other than the default, so a field lost on the way shows up as an
// inequality. The empty entry between "a" and "c" checks that list positions are kept.
OvBusinessEventParameters fullEventParams()
{
    OvBusinessEventParameters p;
    p.setEventType(OvBusiness::ET_StorageFailure);
    p.setEventTimestamp(Q_INT64_C(1700000000123456));
    p.setEventResourceId(OvId(12));
    p.setActionResourceId(OvId(-1));
    p.setInputPortId(QStringLiteral("in1"));
    p.setReasonCode(OvBusiness::ER_StorageIoError);
    p.setReasonText(QStringLiteral("smb://nas/r\u00e9c"));
    p.setSource(QStringLiteral("10.0.0.1"));
    p.setConflicts({QStringLiteral("a"), QString(), QStringLiteral("c")});
    return p;
}

} // namespace

TEST(BusinessEventParameters, PackWritesNonDefaultFieldsAndDropsTrailingSeparators)
{
    struct Case
    {
        const char *name;
        OvBusinessEventParameters params;
        QByteArray packed;
    };
    // Nine fields need eight separators, hence the eight '$' before "m1"; list entries are split
    // by line feeds. An undefined event type is written as an empty field, so "$$12" starts with a
    // separator. In the last row the literal is broken before "c", because a hex escape would
    // otherwise take that letter as another digit.
    const Case cases[] = {
        {"default", OvBusinessEventParameters(), QByteArray()},
        {"motion", eventParams([](auto &p) { p.setEventType(OvBusiness::ET_CameraMotion); }), "0"},
        {"resource of undefined event", eventParams([](auto &p) { p.setEventResourceId(12); }), "$$12"},
        {"unsigned resource id", eventParams([](auto &p) { p.setActionResourceId(OvId(-1)); }), "$$$4294967295"},
        {"conflicts only",
         eventParams([](auto &p) { p.setConflicts({QStringLiteral("m1"), QStringLiteral("m2")}); }),
         "$$$$$$$$m1\nm2"},
        {"all", fullEventParams(), "2$1700000000123456$12$4294967295$in1$6$smb://nas/r\xc3\xa9" "c$10.0.0.1$a\n\nc"},
    };
    for (const Case &c: cases) {
        EXPECT_EQ(c.params.pack(), c.packed) << c.name;
        EXPECT_EQ(OvBusinessEventParameters::unpack(c.packed), c.params) << c.name;
    }
}

TEST(BusinessEventParameters, UnpackReadsLeadingDigitsAndDefaultsWhatIsMissing)
{
    // A number is read up to the first character that is not a digit, so "12abc" gives 12. A sign
    // or blank in front leaves no digits at all, which gives 0.
    const OvBusinessEventParameters digits = OvBusinessEventParameters::unpack("12abc$-7$ 5");
    EXPECT_EQ(digits.getEventType(), 12);
    EXPECT_EQ(digits.getEventTimestamp(), 0) << "a sign is no digit";
    EXPECT_EQ(digits.getEventResourceId(), OvId(0)) << "nor is a blank";

    const OvBusinessEventParameters shortText = OvBusinessEventParameters::unpack("$$$$port");
    EXPECT_EQ(shortText.getEventType(), OvBusiness::ET_NotDefined);
    EXPECT_EQ(shortText.getInputPortId(), QStringLiteral("port"));
    EXPECT_TRUE(shortText.getSource().isEmpty());

    // The ninth field ends at the next '$', and the surplus tenth and eleventh fields are ignored
    // instead of being joined to the conflicts.
    const OvBusinessEventParameters extra = OvBusinessEventParameters::unpack("1$$$$$$$$x\n$tenth$eleventh");
    EXPECT_EQ(extra.getEventType(), 1);
    EXPECT_EQ(extra.getConflicts(), (QStringList{QStringLiteral("x"), QString()}))
        << "a trailing line feed ends in an empty entry";
}

TEST(BusinessEventParameters, SeparatorInsideTextIsPackedAsBlankSoLaterFieldsStay)
{
    OvBusinessEventParameters p;
    p.setReasonText(QStringLiteral("a$b"));
    p.setSource(QStringLiteral("src"));
    p.setConflicts({QStringLiteral("one\ntwo"), QStringLiteral("x$y")});

    // The capture has to exist before pack() and unpack() run, as it counts the messages they
    // cause.
    TestMessageCapture capture;
    const OvBusinessEventParameters back = OvBusinessEventParameters::unpack(p.pack());
    EXPECT_EQ(back.getReasonText(), QStringLiteral("a b"));
    EXPECT_EQ(back.getSource(), QStringLiteral("src"));
    EXPECT_EQ(back.getConflicts(), (QStringList{QStringLiteral("one two"), QStringLiteral("x y")}));
    // One message names the field for each altered text: one for the reason, but two for the
    // conflicts, since both entries held a separator.
    EXPECT_EQ(capture.count(QStringLiteral("\"reasonText\"")), 1) << qPrintable(capture.all());
    EXPECT_EQ(capture.count(QStringLiteral("\"conflicts\"")), 2) << qPrintable(capture.all());
}

TEST(BusinessEventParameters, MapAndJsonFormsCarryOnlyNonDefaults)
{
    EXPECT_TRUE(OvBusinessEventParameters().toBusinessParams().isEmpty());

    const OvBusinessEventParameters full = fullEventParams();
    const QVariantMap map = full.toBusinessParams();
    EXPECT_EQ(map.size(), 9);
    // The timestamp must stay a 64-bit integer in the map; 1700000000123456 does not fit into 32
    // bits. It is below 2^53, so a JSON number read as a double would still hold it exactly.
    EXPECT_EQ(map.value(QStringLiteral("eventTimestamp")).userType(), int(QMetaType::LongLong));
    EXPECT_EQ(OvBusinessEventParameters::fromBusinessParams(map), full);

    const QByteArray json = serializeBusinessParams(map);
    EXPECT_EQ(OvBusinessEventParameters::fromBusinessParams(deserializeBusinessParams(json)), full)
        << json.constData();

    // Keys are matched with their case, so "EventType" does not set the event type, and unknown
    // keys are passed over without spoiling the result.
    QVariantMap wrongCase;
    wrongCase.insert(QStringLiteral("EventType"), 3);
    wrongCase.insert(QStringLiteral("unknown"), 4);
    EXPECT_EQ(OvBusinessEventParameters::fromBusinessParams(wrongCase), OvBusinessEventParameters());

    // Arrays, cut-off objects, empty text and bare numbers give an empty map, which in turn reads
    // as all defaults.
    for (const char *text: {"[1,2]", "[1]", "{", "{\"a\":", "", "17"})
        EXPECT_TRUE(deserializeBusinessParams(text).isEmpty()) << text;
}

TEST(BusinessEventParameters, AggregationKeyGroupsByTypeReasonAndPort)
{
    struct Case
    {
        OvBusiness::EventType type;
        OvBusiness::EventReason reason;
        const char *key;
    };
    // The reason code joins the key for storage, network and server failures, the reason text only
    // for the storage I/O error, and the port only for camera input. The IP conflict row stays "4"
    // although it has a reason.
    const Case cases[] = {
        {OvBusiness::ET_CameraMotion, OvBusiness::ER_None, "0"},
        {OvBusiness::ET_StorageFailure, OvBusiness::ER_StorageIoError, "2_6_smb://nas"},
        {OvBusiness::ET_StorageFailure, OvBusiness::ER_ServerStarted, "2_5"},
        {OvBusiness::ET_NetworkIssue, OvBusiness::ER_NetworkNoFrame, "3_1"},
        {OvBusiness::ET_MediaServerFailure, OvBusiness::ER_ServerTerminated, "6_4"},
        {OvBusiness::ET_CameraInput, OvBusiness::ER_None, "5_port2"},
        {OvBusiness::ET_CameraIpConflict, OvBusiness::ER_StorageIoError, "4"},
    };
    for (const Case &c: cases) {
        OvBusinessEventParameters p;
        p.setEventType(c.type);
        p.setReasonCode(c.reason);
        // Text, port and resource are set in every case, so a key without them shows that they
        // were left out on purpose and not merely empty. The resource 77 appears in no key.
        p.setReasonText(QStringLiteral("smb://nas"));
        p.setInputPortId(QStringLiteral("port2"));
        p.setEventResourceId(77);
        EXPECT_EQ(p.getAggregationKey(), QLatin1String(c.key)) << c.key;
    }
}

TEST(BusinessActionParameters, PackKeepsAllThirteenSeparators)
{
    const OvBusinessActionParameters defaults;
    EXPECT_TRUE(defaults.isDefault());
    // Fourteen fields make thirteen separators, and they are written even when all fields are
    // default. An empty text must read the same as the thirteen bare separators.
    EXPECT_EQ(defaults.pack(), QByteArray(13, '$'));
    EXPECT_EQ(OvBusinessActionParameters::unpack(QByteArray(13, '$')), defaults);
    EXPECT_EQ(OvBusinessActionParameters::unpack(QByteArray()), defaults);

    OvBusinessActionParameters fps;
    fps.setFps(25);
    // Three separators precede the fps and ten follow it. The quality field is empty here and
    // reads back as its default 4, not as 0.
    EXPECT_EQ(fps.pack(), "$$$25" + QByteArray(10, '$'));
    const OvBusinessActionParameters back = OvBusinessActionParameters::unpack(fps.pack());
    EXPECT_EQ(back.getFps(), 25);
    EXPECT_EQ(back.getQuality(), 4);

    OvBusinessActionParameters mail;
    mail.setEmailAddress(QStringLiteral("a@x.org;b@x.org"));
    mail.setRelayOutputId(QStringLiteral("out1"));
    mail.setSayText(QStringLiteral("caf\u00e9"));
    EXPECT_EQ(mail.pack(), "$a@x.org;b@x.org$$$$$$$out1$$$$caf\xc3\xa9$");
    EXPECT_EQ(OvBusinessActionParameters::unpack(mail.pack()), mail);
}

TEST(BusinessActionParameters, UnpackOfShortOrSignedTexts)
{
    const OvBusinessActionParameters three = OvBusinessActionParameters::unpack("snd$mail$7");
    EXPECT_EQ(three.getSoundUrl(), QStringLiteral("snd"));
    EXPECT_EQ(three.getEmailAddress(), QStringLiteral("mail"));
    EXPECT_EQ(three.getUserGroup(), 7);
    // A text that ends early leaves the remaining fields at their defaults, here fps 10 and
    // quality 4.
    EXPECT_EQ(three.getFps(), 10);
    EXPECT_EQ(three.getQuality(), 4);

    // A field that is present but starts with no digit reads as 0; the default 10 applies only to
    // an absent or empty one.
    EXPECT_EQ(OvBusinessActionParameters::unpack("$$$-5").getFps(), 0);
}

TEST(BusinessActionParameters, SeparatorInsideTextIsPackedAsBlank)
{
    OvBusinessActionParameters p;
    p.setSoundUrl(QStringLiteral("http://h/$a.wav"));
    p.setFps(30);
    TestMessageCapture capture;
    const OvBusinessActionParameters back = OvBusinessActionParameters::unpack(p.pack());
    // The '$' becomes a blank and is not restored on reading. Left as it was, it would push each
    // later field one place on, and the fps would no longer be 30.
    EXPECT_EQ(back.getSoundUrl(), QStringLiteral("http://h/ a.wav"));
    EXPECT_EQ(back.getFps(), 30);
    EXPECT_TRUE(capture.contains(QStringLiteral("\"soundUrl\""))) << qPrintable(capture.all());
}

TEST(BusinessActionParameters, MapFormCarriesOnlyNonDefaults)
{
    EXPECT_TRUE(OvBusinessActionParameters().toBusinessParams().isEmpty());

    OvBusinessActionParameters quality;
    // Zero differs from the default quality 4, so it must be carried; "not default" is the test,
    // not "not zero".
    quality.setQuality(0);
    QVariantMap expected;
    expected.insert(QStringLiteral("quality"), 0);
    EXPECT_EQ(quality.toBusinessParams(), expected);

    OvBusinessActionParameters p;
    p.setRelayOutputId(QStringLiteral("r2"));
    p.setRelayAutoResetTimeout(30);
    p.setDuration(5);
    const QVariantMap map = deserializeBusinessParams(serializeBusinessParams(p.toBusinessParams()));
    // The map key ends in a capital "ID", unlike the accessor names, and this spelling is part of
    // the map form.
    EXPECT_TRUE(map.contains(QStringLiteral("relayOutputID")));
    EXPECT_EQ(OvBusinessActionParameters::fromBusinessParams(map), p);
}

TEST(BusinessParameters, LongDigitRunsAreCappedAtTheFieldsLargestValue)
{
    // Forty nines exceed even 64 bits, so the cap has to act while digits are read, not after a
    // finished conversion.
    const QByteArray huge(40, '9');
    // The fourth field is 2^32, one above the largest id: wrapping would give 0, the cap gives
    // 4294967295. The empty fifth field skips the port, so the last run lands in the reason code.
    const OvBusinessEventParameters event =
        OvBusinessEventParameters::unpack(huge + '$' + huge + '$' + huge + '$' + "4294967296$$" + huge);
    EXPECT_EQ(event.getEventType(), std::numeric_limits<qint32>::max());
    EXPECT_EQ(event.getEventTimestamp(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(event.getEventResourceId(), OvId(-1)) << "ids are unsigned: capped at 4294967295";
    EXPECT_EQ(event.getActionResourceId(), OvId(-1));
    EXPECT_EQ(event.getReasonCode(), std::numeric_limits<qint32>::max());

    // The largest values themselves read as before.
    const OvBusinessEventParameters exact =
        OvBusinessEventParameters::unpack("2147483647$9223372036854775807$4294967295$2147483648");
    EXPECT_EQ(exact.getEventType(), std::numeric_limits<qint32>::max());
    EXPECT_EQ(exact.getEventTimestamp(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(exact.getEventResourceId(), OvId(-1));
    // Ids use the whole unsigned range, so 2147483648 is kept and has the same 32 bits as the
    // smallest signed value.
    EXPECT_EQ(exact.getActionResourceId(), OvId(std::numeric_limits<qint32>::min()));

    // The same 2147483648 is one too large for the signed fps and is capped. The 30 behind it
    // shows that reading goes on at the right separator after a capped field.
    const OvBusinessActionParameters action = OvBusinessActionParameters::unpack("$$" + huge + "$2147483648$30");
    EXPECT_EQ(action.getUserGroup(), std::numeric_limits<qint32>::max());
    EXPECT_EQ(action.getFps(), std::numeric_limits<qint32>::max());
    EXPECT_EQ(action.getQuality(), 30);
}

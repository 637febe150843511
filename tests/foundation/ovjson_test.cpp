/*
 * Checks how values pass between QVariant, JSON text and typed Qt targets. serialize turns a
 * variant into a small set of types or into text, parseJson turns text back into a variant, and
 * deserialize reads a variant or text into a typed target. Many targets start with a known old
 * value, which shows whether a failed call wrote to them. The test that counts warnings first
 * points the log at a file of its own and installs the message handler, because it reads them back
 * from there.
 */
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include "foundation/ovjson.h"
#include "foundation/ovlog.h"

using namespace OvJson;

namespace {

QVariant converted(const QVariant &value)
{
    // A placeholder that no case expects: an invalid input has to overwrite it with an invalid
    // variant, so a call that writes nothing is noticed.
    QVariant out(QStringLiteral("untouched"));
    serialize(value, &out);
    return out;
}

} // namespace

TEST(OvJson, ScalarConversionTable)
{
    struct Case
    {
        QVariant in;
        int type;
        QVariant expected;
    };
    // Signed integers widen to qint64 and unsigned ones to quint64, which lets
    // 18446744073709551615 through unchanged. A colour becomes #rrggbb, so the alpha of 128 is
    // lost.
    const Case cases[] = {
        {QVariant(), QMetaType::UnknownType, QVariant()},
        {QVariant(true), QMetaType::Bool, QVariant(true)},
        {QVariant(5), QMetaType::LongLong, QVariant(qint64(5))},
        {QVariant::fromValue<short>(-7), QMetaType::LongLong, QVariant(qint64(-7))},
        {QVariant::fromValue<signed char>(-2), QMetaType::LongLong, QVariant(qint64(-2))},
        {QVariant::fromValue<long>(-9), QMetaType::LongLong, QVariant(qint64(-9))},
        {QVariant(5u), QMetaType::ULongLong, QVariant(quint64(5))},
        {QVariant::fromValue<unsigned char>(200), QMetaType::ULongLong, QVariant(quint64(200))},
        {QVariant(quint64(18446744073709551615ull)), QMetaType::ULongLong, QVariant(quint64(18446744073709551615ull))},
        {QVariant(0.5f), QMetaType::Double, QVariant(0.5)},
        {QVariant(QChar(QLatin1Char('q'))), QMetaType::QString, QVariant(QStringLiteral("q"))},
        {QVariant(QColor(255, 0, 0, 128)), QMetaType::QString, QVariant(QStringLiteral("#ff0000"))},
        {QVariant(QStringList({QStringLiteral("a"), QStringLiteral("b")})), QMetaType::QVariantList,
         QVariant(QVariantList({QStringLiteral("a"), QStringLiteral("b")}))},
    };
    for (const Case &c: cases) {
        const QVariant out = converted(c.in);
        // Compared on its own because QVariant's == treats numbers of different types as equal
        // when their values match: int 5 equals qint64 5.
        EXPECT_EQ(out.userType(), c.type) << c.in.typeName();
        EXPECT_EQ(out, c.expected) << c.in.typeName();
    }
    QVariant uuidText;
    const QUuid uuid = QUuid::createUuid();
    serialize(uuid, &uuidText);
    EXPECT_EQ(uuidText, QVariant(uuid.toString()));
}

TEST(OvJson, UnsupportedValueInMapBecomesNullWithOneWarning)
{
    QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/j");
    ASSERT_TRUE(OvLog::instance()->create(base, 1 << 20, 5, OV_LOG_INFO));
    ovInstallLogMessageHandler();

    QVariantMap map;
    map.insert(QStringLiteral("bytes"), QByteArray("raw"));
    map.insert(QStringLiteral("n"), 3);
    // The invalid variant is a plain null and brings no warning; only the byte array and the URL
    // count as unsupported.
    map.insert(QStringLiteral("nested"), QVariantList({QVariant(), QUrl(QStringLiteral("http://x")), 1.5}));
    const QVariant out = converted(map);
    ASSERT_EQ(out.userType(), QMetaType::QVariantMap);
    const QVariantMap result = out.toMap();
    // value() also returns an invalid variant for a key that is absent, so the key's presence is
    // checked first.
    EXPECT_TRUE(result.contains(QStringLiteral("bytes")));
    EXPECT_FALSE(result.value(QStringLiteral("bytes")).isValid());
    EXPECT_EQ(result.value(QStringLiteral("n")), QVariant(qint64(3)));
    EXPECT_EQ(result.value(QStringLiteral("nested")), QVariant(QVariantList({QVariant(), QVariant(), 1.5})));

    QByteArray text;
    serialize(map, &text);
    EXPECT_EQ(text, QByteArray("{\"bytes\": null, \"n\": 3, \"nested\": [null, null, 1.5]}"));

    QFile f(base + QStringLiteral(".log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray log = f.readAll();
    // One warning per unsupported value and conversion: two values, two conversions.
    EXPECT_EQ(log.count("(WARNING): "), 4);
    EXPECT_TRUE(log.contains("Type 'QByteArray' is not supported for JSON serialization.\r\n"));
    EXPECT_TRUE(log.contains("Type 'QUrl' is not supported for JSON serialization.\r\n"));
}

TEST(OvJson, TextRoundTripKeepsTypesAndLargeIntegers)
{
    QVariantMap map;
    // This is 2^53 + 1, which a double cannot hold; read through one it would come back as
    // 9007199254740992.
    map.insert(QStringLiteral("big"), qint64(9007199254740993ll));
    map.insert(QStringLiteral("huge"), quint64(18446744073709551615ull));
    map.insert(QStringLiteral("neg"), qint64(-9223372036854775807ll - 1));
    map.insert(QStringLiteral("d"), 0.1);
    map.insert(QStringLiteral("s"), QStringLiteral("quote \" slash \\ tab \t \u00e9 \U0001F600 \x01"));
    map.insert(QStringLiteral("l"), QVariantList({true, false, QVariant()}));
    map.insert(QStringLiteral("m"), QVariantMap());
    QByteArray text;
    serializeJson(map, &text);
    QVariant back;
    ASSERT_TRUE(parseJson(text, &back)) << text.constData();
    EXPECT_EQ(back, QVariant(map));
    EXPECT_EQ(back.toMap().value(QStringLiteral("big")).userType(), QMetaType::LongLong);
    EXPECT_EQ(back.toMap().value(QStringLiteral("huge")).userType(), QMetaType::ULongLong);

    QVariant escaped;
    // The two escapes of the surrogate pair must join into the single character U+1F600, and 1e2
    // has to come back as the double 100.0.
    ASSERT_TRUE(parseJson("[\"\\u00e9\\ud83d\\ude00\\/\", 1e2, -0.5]", &escaped));
    EXPECT_EQ(escaped, QVariant(QVariantList({QStringLiteral("\u00e9\U0001F600/"), 100.0, -0.5})));
}

TEST(OvJson, BadTextFailsAndLeavesTargetUnchanged)
{
    // Some of these are near misses: "1 2" has text after a complete value, 01 has a leading zero,
    // "1." lacks digits after the point, and \x01 stands unescaped inside a string.
    const QByteArray bad[] = {"{", "[1,]", "{\"a\" 1}", "tru", "\"open", "1 2", "[01x]", "{\"a\":1,}", "",
                              "\"ctl \x01\"", "-", "1.", "[\"\\q\"]"};
    for (const QByteArray &text: bad) {
        QVariant target(QStringLiteral("keep"));
        EXPECT_FALSE(parseJson(text, &target)) << text.constData();
        EXPECT_EQ(target, QVariant(QStringLiteral("keep")));
    }
    QVariantMap map;
    map.insert(QStringLiteral("k"), 1);
    QVariantMap target = map;
    EXPECT_FALSE(deserialize(QByteArray("{"), &target));
    EXPECT_EQ(target, map);
}

TEST(OvJson, NestingOfPeerDataIsLimited)
{
    // Arrays nested exactly kMaxParseDepth deep are still accepted. The second text, with 100000
    // levels, has to be refused through the return value.
    const QByteArray ok = QByteArray(kMaxParseDepth, '[') + QByteArray(kMaxParseDepth, ']');
    QVariant target;
    EXPECT_TRUE(parseJson(ok, &target));
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    target = QStringLiteral("keep");
    EXPECT_FALSE(parseJson(deep, &target));
    EXPECT_EQ(target, QVariant(QStringLiteral("keep")));
}

TEST(OvJson, ReadingChecksTypes)
{
    QString s(QStringLiteral("old"));
    EXPECT_TRUE(deserialize(QVariant(qint64(12)), &s));
    EXPECT_EQ(s, QStringLiteral("12"));
    EXPECT_FALSE(deserialize(QVariant(), &s));
    EXPECT_FALSE(deserialize(QVariant(QVariantList({1})), &s));
    EXPECT_EQ(s, QStringLiteral("12"));

    QStringList list({QStringLiteral("old")});
    EXPECT_TRUE(deserialize(QVariant(QVariantList({QStringLiteral("a"), qint64(1), true})), &list));
    EXPECT_EQ(list, QStringList({QStringLiteral("a"), QStringLiteral("1"), QStringLiteral("true")}));
    // The nested list fails the whole read; the size of 3 checked below shows that the "a" before
    // it neither replaced nor extended the target.
    EXPECT_FALSE(deserialize(QVariant(QVariantList({QStringLiteral("a"), QVariantList()})), &list));
    EXPECT_FALSE(deserialize(QVariant(QStringLiteral("plain")), &list));
    EXPECT_EQ(list.size(), 3);

    const QUuid some = QUuid::createUuid();
    QUuid uuid = some;
    // Unlike a string, a uuid accepts an invalid variant and becomes null; it starts from a real
    // value so the change can be seen.
    EXPECT_TRUE(deserialize(QVariant(), &uuid));
    EXPECT_TRUE(uuid.isNull());
    uuid = some;
    EXPECT_TRUE(deserialize(QVariant(QStringLiteral("00000000-0000-0000-0000-000000000000")), &uuid));
    EXPECT_TRUE(uuid.isNull());
    uuid = some;
    EXPECT_FALSE(deserialize(QVariant(QStringLiteral("abc")), &uuid));
    EXPECT_FALSE(deserialize(QVariant(qint64(3)), &uuid));
    EXPECT_EQ(uuid, some);
    EXPECT_TRUE(deserialize(QVariant(some.toString()), &uuid));
    EXPECT_EQ(uuid, some);

    QColor color(Qt::blue);
    EXPECT_TRUE(deserialize(QVariant(QStringLiteral("#00ff00")), &color));
    EXPECT_EQ(color, QColor(0, 255, 0));
    // An unknown name still succeeds and yields an invalid colour, while a number is refused and
    // leaves the old colour in place.
    EXPECT_TRUE(deserialize(QVariant(QStringLiteral("no such colour")), &color));
    EXPECT_FALSE(color.isValid());
    color = Qt::blue;
    EXPECT_FALSE(deserialize(QVariant(qint64(3)), &color));
    EXPECT_EQ(color, QColor(Qt::blue));

    QVariantMap map;
    EXPECT_FALSE(deserialize(QVariant(QVariantList()), &map));
    // A QByteArray is parsed as JSON text first, so the 1 arrives as qint64.
    EXPECT_TRUE(deserialize(QByteArray("{\"a\": [1]}"), &map));
    EXPECT_EQ(map.value(QStringLiteral("a")), QVariant(QVariantList({qint64(1)})));
    QVariantList vl;
    EXPECT_FALSE(deserialize(QVariant(QVariantMap()), &vl));
}

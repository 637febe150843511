/*
 * Checks the mapping between logical and physical camera positions, from the interpolator through
 * axis mappers up to the space mapper with its two directions. Most tests feed JSON text through
 * json() to OvJson::deserialize() and compare the resulting points. Further tests cover the enum
 * name mapper, which turns mode names into values and back, and the angle helpers.
 */
#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>

#include <cmath>
#include <limits>

#include "support/messagecapture.h"
#include "devices/ovenumnamemapper.h"
#include "devices/ovptzmath.h"
#include "devices/ovptzspacemapper.h"

namespace {

// Turns any JSON value, a bare null or string included, into the variant that
// OvJson::deserialize() takes. Bad text is reported as a failure here, so a rejection test cannot
// pass because of a typing error in its input.
QVariant json(const char *text)
{
    // Wrapped, since a document must be an object or an array.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("{\"v\": " + QByteArray(text) + "}", &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.toVariant().toMap().value(QStringLiteral("v"));
}

OvLinearInterpolator line(QVector<OvPtzPoint> points)
{
    OvLinearInterpolator interpolator;
    interpolator.setPoints(points);
    return interpolator;
}

// Maps logical 0..1 to physical 0..100; used where a test needs some valid axis.
const char *kAxis = R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, 1], "physical": [0, 100]})";

} // namespace

TEST(PtzInterpolator, ModesInsideAndOutsideThePoints)
{
    // The points must come out sorted by x, which gives y = 10x between 0 and 10.
    const OvLinearInterpolator f = line({{10, 100}, {0, 0}}); // given out of order
    struct Case
    {
        double x;
        double constant;
        double linear;
        double periodic;
    };
    // Outside the range, x = -5 is held at 0, continued to -50, or wrapped by the period of 10 to
    // x = 5 and so 50. At x = 20 the wrap leads to 0, but x = 10 is still inside the range and
    // keeps its own 100.
    const Case cases[] = {
        {-5, 0, -50, 50}, {15, 100, 150, 50}, {10, 100, 100, 100}, {20, 100, 200, 0}, {0, 0, 0, 0}, {2.5, 25, 25, 25},
    };
    for (const Case &c: cases) {
        EXPECT_DOUBLE_EQ(f.valueAt(c.x, Ov::ConstantExtrapolation), c.constant) << c.x;
        EXPECT_DOUBLE_EQ(f.valueAt(c.x, Ov::LinearExtrapolation), c.linear) << c.x;
        EXPECT_DOUBLE_EQ(f.valueAt(c.x, Ov::PeriodicExtrapolation), c.periodic) << c.x;
    }
    // A value that names no mode: outside the points the result is 0, while between them
    // interpolation works as usual.
    const auto unknown = static_cast<Ov::ExtrapolationMode>(3);
    EXPECT_EQ(f.valueAt(-5, unknown), 0.0);
    EXPECT_EQ(f.valueAt(5, unknown), 50.0);

    // No points give 0 in every mode, and a single point gives its own value everywhere.
    for (auto mode: {Ov::ConstantExtrapolation, Ov::LinearExtrapolation, Ov::PeriodicExtrapolation, unknown}) {
        EXPECT_EQ(OvLinearInterpolator().valueAt(3, mode), 0.0);
        EXPECT_EQ(line({{2, 7}}).valueAt(-100, mode), 7.0);
    }
}

TEST(PtzAxisMapper, BoundsInverseAndMirror)
{
    // The physical side runs downwards, from 500 at 0 to -500 at 90, yet the minimum and maximum
    // are still reported in order. Physical 0 lies halfway and so maps back to 45.
    const OvAxisMapper axis(0, 90, 500, -500, Ov::LinearExtrapolation);
    EXPECT_EQ(axis.logicalMinimum(), 0.0);
    EXPECT_EQ(axis.logicalMaximum(), 90.0);
    EXPECT_EQ(axis.physicalMinimum(), -500.0);
    EXPECT_EQ(axis.physicalMaximum(), 500.0);
    EXPECT_DOUBLE_EQ(axis.physicalToLogical().valueAt(0), 45.0);
    EXPECT_FALSE(axis.isNull());
    EXPECT_TRUE(OvAxisMapper().isNull());

    // Mirrors the logical side around 45: 90 takes the place of 0 (2 * 45 - 90), whose physical
    // value is 500. With both flags off, the centres have no effect.
    const OvAxisMapper mirrored = axis.mirrored(true, false, 45, 0);
    EXPECT_DOUBLE_EQ(mirrored.logicalToPhysical().valueAt(90), 500.0);
    EXPECT_EQ(mirrored.logicalToPhysical().extrapolationMode(), Ov::LinearExtrapolation);
    EXPECT_EQ(axis.mirrored(false, false, 1, 1).logicalToPhysical().points(), axis.logicalToPhysical().points());
}

TEST(PtzJson, AxisReadsMultipliersAndWritesPlainLists)
{
    OvAxisMapper axis;
    // The multiplier is applied while reading, so logical 0 and 1 become 0 and 90.
    ASSERT_TRUE(OvJson::deserialize(json(R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, 1],
                                              "physical": [0, 100], "logicalMultiplier": 90})"), &axis));
    EXPECT_EQ(axis.logicalToPhysical().points(), (QVector<OvPtzPoint>{{0, 0}, {90, 100}}));

    QVariant written;
    OvJson::serialize(axis, &written);
    const QVariantMap map = written.toMap();
    EXPECT_EQ(map.value(QStringLiteral("extrapolationMode")).toString(), QStringLiteral("LinearExtrapolation"));
    EXPECT_EQ(map.value(QStringLiteral("logical")).toList(), (QVariantList{0.0, 90.0}));
    EXPECT_EQ(map.value(QStringLiteral("physical")).toList(), (QVariantList{0.0, 100.0}));
    // The lists are written already scaled, so reading them back needs no multiplier and gives the
    // same points.
    EXPECT_FALSE(map.contains(QStringLiteral("logicalMultiplier")));

    OvAxisMapper back;
    ASSERT_TRUE(OvJson::deserialize(written, &back));
    EXPECT_EQ(back.logicalToPhysical().points(), axis.logicalToPhysical().points());

    // JSON null is accepted and resets an axis that had points, and two empty lists are a valid
    // axis without points.
    ASSERT_TRUE(OvJson::deserialize(json("null"), &axis));
    EXPECT_TRUE(axis.isNull());
    ASSERT_TRUE(OvJson::deserialize(json(R"({"extrapolationMode": "ConstantExtrapolation", "logical": [], "physical": []})"), &axis));
    EXPECT_TRUE(axis.logicalToPhysical().points().isEmpty());
}

TEST(PtzJson, RejectedAxesLeaveTheTargetAlone)
{
    // Covers misspelt or missing modes, lists of unequal length, entries and multipliers that are
    // not numbers, and a top level that is not an object. Equal physical values are refused too,
    // since the inverse needs them to differ, and 1e308 times 1e10 overflows to infinity.
    const char *rejected[] = {
        R"({"extrapolationMode": "linearExtrapolation", "logical": [0, 1], "physical": [0, 100]})",
        R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, 1], "physical": [0, 100, 200]})",
        R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, 1]})",
        R"({"logical": [0, 1], "physical": [0, 100]})",
        R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, "a"], "physical": [0, 100]})",
        R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, null], "physical": [0, 100]})",
        R"({"extrapolationMode": "LinearExtrapolation", "logical": {"a": 1}, "physical": [0, 100]})",
        R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, 1], "physical": [0, 100], "logicalMultiplier": "x"})",
        R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, 1], "physical": [0, 100], "physicalMultiplier": [1]})",
        R"({"extrapolationMode": [], "logical": [0, 1], "physical": [0, 100]})",
        R"([1, 2])",
        R"("LinearExtrapolation")",
        // Equal x values, collapsed by a zero multiplier or repeated, and
        // values that are not finite.
        R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, 1], "physical": [0, 100], "logicalMultiplier": 0})",
        R"({"extrapolationMode": "PeriodicExtrapolation", "logical": [5, 5], "physical": [0, 100]})",
        R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, 1], "physical": [7, 7]})",
        R"({"extrapolationMode": "LinearExtrapolation", "logical": [0, 1e308], "physical": [0, 1], "logicalMultiplier": 1e10})",
    };
    // Differs from the inputs in both points and mode, so a partly written target would show.
    const OvAxisMapper original(3, 4, 30, 40, Ov::PeriodicExtrapolation);
    for (const char *text: rejected) {
        OvAxisMapper target = original;
        EXPECT_FALSE(OvJson::deserialize(json(text), &target)) << text;
        EXPECT_EQ(target.logicalToPhysical().points(), original.logicalToPhysical().points()) << text;
        EXPECT_EQ(target.logicalToPhysical().extrapolationMode(), Ov::PeriodicExtrapolation) << text;
    }

    OvAxisMapper target = original;
    // JSON has no way to write infinity or NaN, so these values are put into the parsed map by
    // hand.
    QVariantMap infinite = json(kAxis).toMap();
    infinite.insert(QStringLiteral("logical"), QVariantList{0.0, std::numeric_limits<double>::infinity()});
    EXPECT_FALSE(OvJson::deserialize(QVariant(infinite), &target));
    infinite.insert(QStringLiteral("logical"), QVariantList{std::nan(""), 1.0});
    EXPECT_FALSE(OvJson::deserialize(QVariant(infinite), &target));
}

// An axis given on one side only is used for the other side as well, and this is decided for x, y
// and z separately. An axis missing from both sides makes the whole mapper invalid.
TEST(PtzJson, SidesCompleteEachOtherAxisByAxis)
{
    const QByteArray axis(kAxis);
    OvPtzSpaceMapper mapper;

    const QByteArray onlyFrom = R"({"models": ["M1", "M2"], "fromCamera": {"x": )" + axis + ", \"y\": " + axis
        + ", \"z\": " + axis + "}}";
    ASSERT_TRUE(OvJson::deserialize(json(onlyFrom.constData()), &mapper));
    EXPECT_EQ(mapper.models(), (QStringList{QStringLiteral("M1"), QStringLiteral("M2")}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mapper.toCamera().axis(i).logicalToPhysical().points(), mapper.fromCamera().axis(i).logicalToPhysical().points());

    // x and y come from one side and z from the other. The mapper still holds the earlier result,
    // so the checks also show that its old z axis is replaced.
    const QByteArray split = R"({"models": [], "fromCamera": {"x": )" + axis + ", \"y\": " + axis
        + R"(}, "toCamera": {"z": {"extrapolationMode": "ConstantExtrapolation", "logical": [1, 2], "physical": [3, 4]}}})";
    ASSERT_TRUE(OvJson::deserialize(json(split.constData()), &mapper));
    EXPECT_EQ(mapper.fromCamera().axis(2).logicalToPhysical().points(), (QVector<OvPtzPoint>{{1, 3}, {2, 4}}));
    EXPECT_EQ(mapper.toCamera().axis(0).logicalToPhysical().points(), (QVector<OvPtzPoint>{{0, 0}, {1, 100}}));

    const OvPtzSpaceMapper kept = mapper;
    // x and y can each be completed from the other side, but z is given nowhere.
    const QByteArray noZ = R"({"models": [], "fromCamera": {"x": )" + axis + R"(}, "toCamera": {"y": )" + axis + "}}";
    const QByteArray rejected[] = {
        noZ,
        R"({"fromCamera": {"x": )" + axis + ", \"y\": " + axis + ", \"z\": " + axis + "}}",
        R"({"models": []})",
        R"({"models": "M1", "fromCamera": {"x": )" + axis + "}}",
        R"({"models": [], "fromCamera": [1]})",
        R"({"models": [], "fromCamera": {"x": 5, "y": )" + axis + ", \"z\": " + axis + "}}",
        "[]",
    };
    for (const QByteArray &text: rejected) {
        // The same mapper goes through all the inputs, so it has to keep its models and its z axis
        // after each refusal.
        EXPECT_FALSE(OvJson::deserialize(json(text.constData()), &mapper)) << text.constData();
        EXPECT_EQ(mapper.models(), kept.models());
        EXPECT_EQ(mapper.fromCamera().axis(2).logicalToPhysical().points(), kept.fromCamera().axis(2).logicalToPhysical().points());
    }

    ASSERT_TRUE(OvJson::deserialize(json("null"), &mapper));
    EXPECT_TRUE(mapper.models().isEmpty());
    EXPECT_TRUE(mapper.fromCamera().axis(0).isNull());
}

TEST(PtzJson, MapperWritesModelsAndBothSides)
{
    const OvAxisMapper axis(0, 1, 0, 10, Ov::PeriodicExtrapolation);
    const OvPtzSpaceMapper mapper(OvVectorMapper(axis, axis, axis), OvVectorMapper(axis, axis, axis), {QStringLiteral("M")});
    QVariant written;
    OvJson::serialize(mapper, &written);
    const QVariantMap map = written.toMap();
    EXPECT_EQ(map.value(QStringLiteral("models")).toList(), QVariantList{QStringLiteral("M")});
    // QVariantMap sorts its keys, so this comparison does not depend on the order in which the
    // axes were written.
    EXPECT_EQ(map.value(QStringLiteral("toCamera")).toMap().keys(), (QStringList{"x", "y", "z"}));
    EXPECT_EQ(map.value(QStringLiteral("fromCamera")).toMap().value("z").toMap().value("extrapolationMode").toString(),
              QStringLiteral("PeriodicExtrapolation"));

    OvPtzSpaceMapper back;
    ASSERT_TRUE(OvJson::deserialize(written, &back));
    EXPECT_EQ(back.models(), mapper.models());
    EXPECT_EQ(back.tag(), 0);
}

TEST(PtzEnumNames, ExtrapolationModesAndMissingEnums)
{
    const OvEnumNameMapper *modes = OvEnumNameMapper::extrapolationModeMapper();
    ASSERT_TRUE(modes);
    // Asking again gives the same object, so the mapper is shared and not built for each call.
    EXPECT_EQ(modes, OvEnumNameMapper::extrapolationModeMapper());
    EXPECT_EQ(modes->name(Ov::ConstantExtrapolation), QStringLiteral("ConstantExtrapolation"));
    EXPECT_EQ(modes->value(QStringLiteral("PeriodicExtrapolation")), 2);
    // 9 is no mode, so the fallback text is returned.
    EXPECT_EQ(modes->name(9, QStringLiteral("none")), QStringLiteral("none"));

    OvEnumNameMapper names;
    // One value may have several names: the one added first is returned for the value, and each of
    // them leads back to it.
    names.addValue(1, QStringLiteral("first"));
    names.addValue(1, QStringLiteral("alias"));
    EXPECT_EQ(names.name(1), QStringLiteral("first"));
    EXPECT_EQ(names.value(QStringLiteral("alias")), 1);

    // Must exist before the mapper is built, since the warning comes from its constructor.
    TestMessageCapture capture;
    const OvEnumNameMapper missing(&Ov::staticMetaObject, "NoSuchEnum");
    EXPECT_TRUE(missing.nameToValue.isEmpty());
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(capture.messages()[0].endsWith(QStringLiteral("Class 'Ov' has no enum 'NoSuchEnum'.")));
}

TEST(PtzMath, AngleAndFocalLengthHelpers)
{
    // Half of the 36 mm frame width divided by tan(45 degrees) = 1 gives 18. The next line goes
    // the opposite way and gets 90 degrees back in radians.
    EXPECT_NEAR(ovFovTo35mmFocalLength(ovDegreesToRadians(90)), 18.0, 1e-12);
    EXPECT_DOUBLE_EQ(ov35mmFocalLengthToFov(18), 3.141592653589793 / 2);
    EXPECT_DOUBLE_EQ(ovRadiansToDegrees(ovDegreesToRadians(37)), 37.0);
    // std::fmod would give -5 here; the result is moved into the range from 0 up to the divisor,
    // which wrapping negative positions needs.
    EXPECT_EQ(ovPositiveFmod(-5, 10), 5.0);
}

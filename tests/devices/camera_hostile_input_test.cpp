// Texts and JSON as a hostile central server or media server might send
// them. The checks are that nothing crashes or reads out of bounds (run this
// program in a -DOV_SANITIZE=ON build) and that the results keep their
// limits.
#include <gtest/gtest.h>

#include <random>

#include "api/serializer/ovmotionregiontext.h"
#include "support/camera_testcamera.h"
#include "devices/dewarpingparams.h"
#include "devices/ovptzspacemapper.h"
#include "devices/ovresourcelayout.h"

namespace {

class HostileText
{
public:
    explicit HostileText(unsigned seed): m_random(seed) {}

    // Pieces of the real grammars mixed with extreme numbers and noise.
    QString next(int maxPieces)
    {
        static const char *const pieces[] = {
            ";", ":", ",", "=", "width", "height", "sensors", "-", "0", "1", "9", "10", "44", "32",
            "2147483647", "-2147483648", "4294967296", "99999999999999999999", "1e308", "nan", "x", " ", "",
        };
        const int count = int(m_random() % unsigned(maxPieces));
        QString text;
        for (int i = 0; i < count; ++i)
            text += QLatin1String(pieces[m_random() % (sizeof(pieces) / sizeof(pieces[0]))]);
        return text;
    }

    unsigned number(unsigned limit) { return m_random() % limit; }

    QVariant jsonValue(int depth)
    {
        switch (number(depth > 3 ? 5 : 8)) {
        case 0: return QVariant();
        case 1: return QVariant::fromValue(nullptr);
        case 2: return double(int(number(2000)) - 1000) * (number(2) ? 1.0 : 1e306);
        case 3: return next(4);
        case 4: return QStringLiteral("LinearExtrapolation");
        case 5: {
            QVariantList list;
            for (unsigned i = number(6); i > 0; --i)
                list << jsonValue(depth + 1);
            return list;
        }
        default: {
            static const char *const keys[] = {"extrapolationMode", "logical", "physical", "logicalMultiplier",
                                               "physicalMultiplier", "x", "y", "z", "models", "fromCamera", "toCamera"};
            QVariantMap map;
            for (unsigned i = number(7); i > 0; --i)
                map.insert(QLatin1String(keys[number(sizeof(keys) / sizeof(keys[0]))]), jsonValue(depth + 1));
            return map;
        }
        }
    }

private:
    std::mt19937 m_random;
};

} // namespace

TEST(HostileInput, RegionAndLayoutTextsStayWithinLimits)
{
    HostileText input(20261215);
    for (int round = 0; round < 400; ++round) {
        const QString text = input.next(40);

        const QList<OvMotionRegion> regions = parseMotionRegionList(text);
        ASSERT_LE(regions.size(), kMaxMotionRegions);
        for (const OvMotionRegion &region: regions) {
            for (int sens = 0; sens < OvMotionRegion::kLevelCount; ++sens) {
                const QRect bounds = region.getRegionBySens(sens).boundingRect();
                ASSERT_TRUE(bounds.isEmpty() || OvMotionRegion::isAcceptableRect(bounds)) << qPrintable(text);
            }
        }
        // An emptied region writes the empty text, which reads as the
        // default region; every other region survives its text form.
        if (!regions.isEmpty() && !regions.first().isEmpty()) {
            OvMotionRegion reread;
            parseMotionRegion(reread, serializeMotionRegion(regions.first()));
            ASSERT_EQ(reread, regions.first()) << qPrintable(text);
        }

        std::unique_ptr<OvCustomResourceVideoLayout> layout(OvCustomResourceVideoLayout::fromString(text));
        ASSERT_GE(layout->channelCount(), 0);
        ASSERT_LE(layout->channelCount(), OvCustomResourceVideoLayout::kMaxCells);
        layout->position(int(input.number(10)));

        DewarpingParams::deserialize(text.toLatin1());
        DewarpingParams::deserialize("1" + text.toLatin1());
    }
}

TEST(HostileInput, CameraTakesHostileLayoutsAndRegions)
{
    HostileText input(7);
    for (int round = 0; round < 40; ++round) {
        CameraTestCameraPtr target = makeCameraTestCamera({{QStringLiteral("VideoLayout"), input.next(12)}});
        CameraTestCameraPtr source = makeCameraTestCamera({{QStringLiteral("VideoLayout"), input.next(12)}});
        source->setMotionRegionList(parseMotionRegionList(input.next(30)), OvDomainDevice);
        target->setMotionRegionList(parseMotionRegionList(input.next(30)), OvDomainInMemory);
        target->update(source);
        ASSERT_LE(target->maskChannels.size(), OvCustomResourceVideoLayout::kMaxCells);
        target->getMotionMask(int(input.number(300)) - 10);
    }
}

TEST(HostileInput, PtzJsonNeverYieldsUnusablePoints)
{
    HostileText input(99);
    for (int round = 0; round < 2000; ++round) {
        const QVariant value = input.jsonValue(0);
        OvAxisMapper axis;
        if (OvJson::deserialize(value, &axis)) {
            const QVector<OvPtzPoint> &points = axis.logicalToPhysical().points();
            for (int i = 1; i < points.size(); ++i)
                ASSERT_LT(points[i - 1].first, points[i].first);
            for (double x: {-1e300, -1.0, 0.0, 0.5, 1e300})
                ASSERT_FALSE(std::isnan(axis.logicalToPhysical().valueAt(x)));
        }
        OvPtzSpaceMapper mapper;
        OvJson::deserialize(value, &mapper);
        OvVectorMapper vector;
        OvJson::deserialize(value, &vector);
    }
}

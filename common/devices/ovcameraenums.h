#pragma once

#include <QtCore/QFlags>
#include <QtCore/QMetaType>
#include <QtCore/QObject>

// The enums that cameras, their messages and the PTZ code share. Their
// numbers are those the camera message carries; do not renumber.
namespace Ov {
Q_NAMESPACE

enum MotionType: int
{
    MT_Default = 0,
    MT_HardwareGrid = 1,
    MT_SoftwareGrid = 2,
    MT_MotionWindow = 4,
    MT_NoMotion = 8
};
Q_DECLARE_FLAGS(MotionTypes, MotionType)
Q_FLAG_NS(MotionTypes)

enum StreamQuality: int
{
    QualityLowest = 0,
    QualityLow = 1,
    QualityNormal = 2,
    QualityHigh = 3,
    QualityHighest = 4,
    QualityPreSet = 5,
    QualityNotDefined = 6
};
Q_ENUM_NS(StreamQuality)

enum StreamFpsSharingMethod: int
{
    shareFps = 0,
    sharePixels = 1,
    noSharing = 2
};
Q_ENUM_NS(StreamFpsSharingMethod)

enum CameraCapability: int
{
    NoCapabilities = 0,
    PrimaryStreamSoftMotionCapability = 4,
    RelayInputCapability = 8,
    RelayOutputCapability = 16,
    shareIpCapability = 32
};
Q_DECLARE_FLAGS(CameraCapabilities, CameraCapability)
Q_FLAG_NS(CameraCapabilities)

enum ExtrapolationMode: int
{
    ConstantExtrapolation = 0,
    LinearExtrapolation = 1,
    PeriodicExtrapolation = 2
};
Q_ENUM_NS(ExtrapolationMode)

} // namespace Ov

Q_DECLARE_OPERATORS_FOR_FLAGS(Ov::MotionTypes)
Q_DECLARE_OPERATORS_FOR_FLAGS(Ov::CameraCapabilities)

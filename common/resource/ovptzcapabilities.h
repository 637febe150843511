/*
 * Defines the PTZ capability bits that a resource reports and their type-safe flag set.
 */
#pragma once

#include <QtCore/QFlags>
#include <QtCore/QMetaType>

namespace Ov {

enum PtzCapability
{
    NoPtzCapabilities = 0,
    DeprecatedContinuousPtzCapability = 0x1,
    DeprecatedZoomCapability = 0x2,
    AbsolutePtzCapability = 0x20,
    ContinuousPanTiltCapability = 0x40,
    ContinuousZoomCapability = 0x80,
    OctagonalPtzCapability = 0x100,
    // 0x20 + 0x40 + 0x80 + 0x100 = 0x1E0; the two deprecated bits stay out.
    AllPtzCapabilities = 0x1E0
};
Q_DECLARE_FLAGS(PtzCapabilities, PtzCapability)

} // namespace Ov

Q_DECLARE_OPERATORS_FOR_FLAGS(Ov::PtzCapabilities)
Q_DECLARE_METATYPE(Ov::PtzCapabilities)

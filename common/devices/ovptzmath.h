#pragma once

#include <cmath>

// Angle and field-of-view conversions of the PTZ code. Pi is multiplied in
// before the division, in double precision.

inline double ovDegreesToRadians(double degrees)
{
    return degrees * 3.141592653589793 / 180.0;
}

inline double ovRadiansToDegrees(double radians)
{
    return radians * 180.0 / 3.141592653589793;
}

// Focal length in mm of the 35 mm-equivalent lens (36 mm wide frame) with a
// horizontal angle of view of fov radians.
inline double ovFovTo35mmFocalLength(double fov)
{
    return 18.0 / std::tan(fov * 0.5);
}

inline double ov35mmFocalLengthToFov(double focalLength)
{
    return std::atan(18.0 / focalLength) * 2.0;
}

// fmod whose result has the sign of the divisor's magnitude: in [0, b).
inline double ovPositiveFmod(double a, double b)
{
    double r = std::fmod(a, b);
    if (r < 0)
        r += b;
    return r;
}

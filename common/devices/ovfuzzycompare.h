#pragma once

#include <algorithm>
#include <cmath>

#include <QtCore/QRectF>
#include <QtCore/QSizeF>

// The fuzzy equality of the doubles that device resources hold:
// |a - b| <= 1e-12 * min(|a|, |b|); under it 0 equals only 0.
inline bool ovFuzzyEquals(double a, double b)
{
    return std::abs(a - b) <= 1e-12 * std::min(std::abs(a), std::abs(b));
}

inline bool ovFuzzyEquals(const QRectF &a, const QRectF &b)
{
    return ovFuzzyEquals(a.x(), b.x()) && ovFuzzyEquals(a.y(), b.y())
        && ovFuzzyEquals(a.width(), b.width()) && ovFuzzyEquals(a.height(), b.height());
}

inline bool ovFuzzyEquals(const QSizeF &a, const QSizeF &b)
{
    return ovFuzzyEquals(a.width(), b.width()) && ovFuzzyEquals(a.height(), b.height());
}

#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QPair>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVector>

#include "devices/ovcameraenums.h"

// Conversion between a PTZ camera's own units (physical) and the system's
// (logical), axis by axis, by piecewise-linear functions. Plain values.

typedef QPair<double, double> OvPtzPoint;

// Evaluation of a piecewise-linear function through points sorted by x,
// extended outside them by the extrapolation mode.
class OvLinearInterpolator
{
public:
    OvLinearInterpolator() = default;

    // Stores the points sorted by x.
    void setPoints(const QVector<OvPtzPoint> &points);
    const QVector<OvPtzPoint> &points() const { return m_points; }

    Ov::ExtrapolationMode extrapolationMode() const { return m_extrapolationMode; }
    void setExtrapolationMode(Ov::ExtrapolationMode mode) { m_extrapolationMode = mode; }

    // 0.0 without points, the single y with one point; an unknown mode gives
    // 0.0 outside the points.
    double valueAt(double x) const { return valueAt(x, m_extrapolationMode); }
    double valueAt(double x, Ov::ExtrapolationMode mode) const;

private:
    Ov::ExtrapolationMode m_extrapolationMode = Ov::ConstantExtrapolation;
    QVector<OvPtzPoint> m_points;
};

// One axis: points (logical, physical) and the inverse, with the bounds of
// both ranges.
class OvAxisMapper
{
public:
    OvAxisMapper() = default;
    OvAxisMapper(const QVector<OvPtzPoint> &logicalToPhysicalPoints, Ov::ExtrapolationMode mode);
    OvAxisMapper(double logical0, double logical1, double physical0, double physical1, Ov::ExtrapolationMode mode);

    // The axis with logical and/or physical values reflected about the
    // centres; a plain copy when neither is mirrored.
    OvAxisMapper mirrored(bool mirrorLogical, bool mirrorPhysical, double logicalCentre, double physicalCentre) const;

    const OvLinearInterpolator &physicalToLogical() const { return m_physicalToLogical; }
    const OvLinearInterpolator &logicalToPhysical() const { return m_logicalToPhysical; }
    double logicalMinimum() const { return m_logicalMinimum; }
    double logicalMaximum() const { return m_logicalMaximum; }
    double physicalMinimum() const { return m_physicalMinimum; }
    double physicalMaximum() const { return m_physicalMaximum; }

    // No points and constant extrapolation: the state of a default axis.
    bool isNull() const;

private:
    OvLinearInterpolator m_physicalToLogical;
    OvLinearInterpolator m_logicalToPhysical;
    double m_logicalMinimum = 0.0;
    double m_logicalMaximum = 0.0;
    double m_physicalMinimum = 0.0;
    double m_physicalMaximum = 0.0;
};

// Axes x, y, z at indexes 0, 1, 2.
class OvVectorMapper
{
public:
    OvVectorMapper() = default;
    OvVectorMapper(const OvAxisMapper &x, const OvAxisMapper &y, const OvAxisMapper &z): m_axes{x, y, z} {}

    // index 0..2.
    const OvAxisMapper &axis(int index) const { return m_axes[index]; }
    OvAxisMapper &axis(int index) { return m_axes[index]; }

private:
    OvAxisMapper m_axes[3];
};

class OvPtzSpaceMapper
{
public:
    OvPtzSpaceMapper() = default;
    OvPtzSpaceMapper(const OvVectorMapper &fromCamera, const OvVectorMapper &toCamera, const QStringList &models):
        m_fromCamera(fromCamera), m_toCamera(toCamera), m_models(models) {}

    const OvVectorMapper &fromCamera() const { return m_fromCamera; }
    const OvVectorMapper &toCamera() const { return m_toCamera; }
    const QStringList &models() const { return m_models; }
    // Opaque; 0 after construction, copied with the record, never written
    // to JSON.
    int tag() const { return m_tag; }

private:
    OvVectorMapper m_fromCamera;
    OvVectorMapper m_toCamera;
    QStringList m_models;
    int m_tag = 0;
};

Q_DECLARE_METATYPE(OvPtzSpaceMapper)

// JSON form, as media servers return it. The readers leave the target
// untouched when they answer false; a JSON null reads as a default value.
// Point lists whose logical or physical values repeat, or that hold a value
// that is not finite, are refused: they would divide by zero.
namespace OvJson {

void serialize(const OvAxisMapper &value, QVariant *target);
void serialize(const OvVectorMapper &value, QVariant *target);
void serialize(const OvPtzSpaceMapper &value, QVariant *target);

bool deserialize(const QVariant &value, OvAxisMapper *target);
bool deserialize(const QVariant &value, OvVectorMapper *target);
bool deserialize(const QVariant &value, OvPtzSpaceMapper *target);

// Writes the value into the map under the key, replacing an entry.
template <class T>
void serialize(const T &value, const QString &key, QVariantMap *target)
{
    QVariant json;
    serialize(value, &json);
    target->insert(key, json);
}

// absentResult when the map has no such key; else the result of reading it.
template <class T>
bool deserialize(const QVariantMap &map, const QString &key, T *target, bool absentResult)
{
    const auto pos = map.constFind(key);
    if (pos == map.constEnd())
        return absentResult;
    return deserialize(*pos, target);
}

} // namespace OvJson

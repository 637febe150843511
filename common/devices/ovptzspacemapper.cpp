/*
 * Converts axis values between logical and physical units by piecewise linear interpolation, and
 * reads and writes these mappings as JSON variants. An axis mapper keeps its points twice, once
 * per direction, each table sorted by its own x so that valueAt() can search it. Reading descends
 * from the space mapper to vectors and axes, checks the numbers before any table is built, and
 * assigns the target only on success. Gaps between the two camera directions are filled last, when
 * both are known.
 */
#include "devices/ovptzspacemapper.h"

#include <QtCore/QSet>

#include <algorithm>
#include <cmath>

#include "devices/ovenumnamemapper.h"
#include "devices/ovptzmath.h"

void OvLinearInterpolator::setPoints(const QVector<OvPtzPoint> &points)
{
    m_points = points;
    std::sort(m_points.begin(), m_points.end(),
              [](const OvPtzPoint &a, const OvPtzPoint &b) { return a.first < b.first; });
}

// With no points the answer is 0, and with one point it is that point's value in every mode, since
// a line needs two.
double OvLinearInterpolator::valueAt(double x, Ov::ExtrapolationMode mode) const
{
    const int n = m_points.size();
    if (n == 0)
        return 0.0;
    if (n == 1)
        return m_points[0].second;

    // Finds the first point whose x is not below the requested one; the binary search relies on
    // the sorting done in setPoints().
    const auto it = std::lower_bound(m_points.cbegin(), m_points.cend(), x,
                                     [](const OvPtzPoint &p, double value) { return p.first < value; });
    // The weights add up to 1 but may leave 0..1, so the same formula extrapolates: (0, 0) and
    // (10, 100) at x = 12 give -0.2 * 0 + 1.2 * 100 = 120.
    const auto between = [x](const OvPtzPoint &a, const OvPtzPoint &b) {
        return (b.first - x) / (b.first - a.first) * a.second + (x - a.first) / (b.first - a.first) * b.second;
    };
    // Wraps x into the range of the table. With (0, 0) and (360, 1), x = -90 becomes 270 and gives
    // 0.75. The inner call asks for linear mode, so a wrapped value that rounding puts on or past
    // an end cannot recurse again.
    const auto periodic = [&]() {
        const double period = m_points[n - 1].first - m_points[0].first;
        const double r = ovPositiveFmod(x - m_points[0].first, period);
        return valueAt(r + m_points[0].first, Ov::LinearExtrapolation);
    };

    // An x equal to the first point also lands here; the constant, linear and periodic cases all
    // return that point's own value for it.
    if (it == m_points.cbegin()) {
        switch (mode) {
        case Ov::ConstantExtrapolation:
            return m_points[0].second;
        case Ov::LinearExtrapolation:
            return between(m_points[0], m_points[1]);
        case Ov::PeriodicExtrapolation:
            return periodic();
        default:
            return 0.0;
        }
    }
    if (it == m_points.cend()) {
        switch (mode) {
        case Ov::ConstantExtrapolation:
            return m_points[n - 1].second;
        case Ov::LinearExtrapolation:
            return between(m_points[n - 2], m_points[n - 1]);
        case Ov::PeriodicExtrapolation:
            return periodic();
        default:
            return 0.0;
        }
    }
    // Here x lies above the left neighbour and at or below the right one; exactly on a point, that
    // point gets the full weight.
    return between(*(it - 1), *it);
}

// Builds the reverse table by swapping each pair: (0, 10) and (5, 0) become (0, 5) and (10, 0)
// after sorting. The two directions undo each other within the range only if the physical values
// steadily rise or fall with the logical ones.
OvAxisMapper::OvAxisMapper(const QVector<OvPtzPoint> &logicalToPhysicalPoints, Ov::ExtrapolationMode mode)
{
    QVector<OvPtzPoint> swapped;
    swapped.reserve(logicalToPhysicalPoints.size());
    for (const OvPtzPoint &p: logicalToPhysicalPoints)
        swapped.append(OvPtzPoint(p.second, p.first));

    m_logicalToPhysical.setPoints(logicalToPhysicalPoints);
    m_logicalToPhysical.setExtrapolationMode(mode);
    m_physicalToLogical.setPoints(swapped);
    m_physicalToLogical.setExtrapolationMode(mode);

    // first() and last() below need at least one point, so an empty mapper keeps its initial
    // limits.
    if (logicalToPhysicalPoints.isEmpty())
        return;
    const QVector<OvPtzPoint> &logical = m_logicalToPhysical.points();
    const QVector<OvPtzPoint> &physical = m_physicalToLogical.points();
    m_logicalMinimum = std::min(logical.first().first, logical.last().first);
    m_logicalMaximum = std::max(logical.first().first, logical.last().first);
    m_physicalMinimum = std::min(physical.first().first, physical.last().first);
    m_physicalMaximum = std::max(physical.first().first, physical.last().first);
}

OvAxisMapper::OvAxisMapper(double logical0, double logical1, double physical0, double physical1,
                           Ov::ExtrapolationMode mode):
    OvAxisMapper(QVector<OvPtzPoint>{OvPtzPoint(logical0, physical0), OvPtzPoint(logical1, physical1)}, mode)
{
}

// Reflects the chosen coordinates about their centre: around 90, a value of 30 becomes 150.
OvAxisMapper OvAxisMapper::mirrored(bool mirrorLogical, bool mirrorPhysical, double logicalCentre,
                                    double physicalCentre) const
{
    if (!mirrorLogical && !mirrorPhysical)
        return *this;
    QVector<OvPtzPoint> points = m_logicalToPhysical.points();
    for (OvPtzPoint &p: points) {
        if (mirrorLogical)
            p.first = 2 * logicalCentre - p.first;
        if (mirrorPhysical)
            p.second = 2 * physicalCentre - p.second;
    }
    // Reflection reverses the order of the points, so the mapper is built anew to sort both tables
    // and recompute the limits.
    return OvAxisMapper(points, m_logicalToPhysical.extrapolationMode());
}

// An axis without points but with another extrapolation mode is not null, so the reader of the
// space mapper does not replace it.
bool OvAxisMapper::isNull() const
{
    return m_logicalToPhysical.points().isEmpty()
        && m_logicalToPhysical.extrapolationMode() == Ov::ConstantExtrapolation;
}

// --- JSON ------------------------------------------------------------------

namespace {

// Qt's JSON gives null as an invalid variant or as a std::nullptr_t one.
bool isJsonNull(const QVariant &value)
{
    return !value.isValid() || value.userType() == QMetaType::Nullptr;
}

bool isMap(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantMap;
}

bool readDouble(const QVariant &value, double *target)
{
    if (isJsonNull(value))
        return false;
    bool ok = false;
    const double result = value.toDouble(&ok);
    if (!ok)
        return false;
    *target = result;
    return true;
}

bool readDoubleList(const QVariant &value, QVector<double> *target)
{
    // A missing key arrives as an invalid variant and fails here, which makes both point lists of
    // an axis mandatory.
    if (value.userType() != QMetaType::QVariantList)
        return false;
    const QVariantList list = value.toList();
    QVector<double> result;
    result.reserve(list.size());
    for (const QVariant &item: list) {
        double number;
        if (!readDouble(item, &number))
            return false;
        result.append(number);
    }
    *target = result;
    return true;
}

bool readStringList(const QVariant &value, QStringList *target)
{
    if (value.userType() != QMetaType::QVariantList)
        return false;
    QStringList result;
    for (const QVariant &item: value.toList()) {
        if (!item.canConvert<QString>())
            return false;
        result << item.toString();
    }
    *target = result;
    return true;
}

// An absent multiplier means 1, but one that is present and null or not a number makes the whole
// axis fail.
bool readMultiplier(const QVariantMap &map, const QString &key, double *target)
{
    const auto pos = map.constFind(key);
    if (pos == map.constEnd()) {
        *target = 1.0;
        return true;
    }
    return readDouble(*pos, target);
}

// Each value finite and no value twice: a repeated x is a segment of zero
// width, whose evaluation divides by zero.
bool usableAxisValues(const QVector<double> &values)
{
    QSet<double> seen;
    for (double v: values) {
        if (!std::isfinite(v) || seen.contains(v))
            return false;
        seen.insert(v);
    }
    return true;
}

QVariant doubleList(const QVector<OvPtzPoint> &points, bool xValues)
{
    QVariantList list;
    list.reserve(points.size());
    for (const OvPtzPoint &p: points)
        list << QVariant(xValues ? p.first : p.second);
    return list;
}

bool allNull(const OvVectorMapper &mapper)
{
    // One axis that is given is enough to make this false.
    return mapper.axis(0).isNull() && mapper.axis(1).isNull() && mapper.axis(2).isNull();
}

const QString kModeKey = QStringLiteral("extrapolationMode");
const QString kLogicalKey = QStringLiteral("logical");
const QString kPhysicalKey = QStringLiteral("physical");
const QString kAxisKeys[3] = {QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")};

} // namespace

namespace OvJson {

// Multipliers are not written: the stored points already include them, and reading takes absent
// ones as 1. The points come out in order of their logical value, which may differ from the order
// they were read in.
void serialize(const OvAxisMapper &value, QVariant *target)
{
    const OvLinearInterpolator &forward = value.logicalToPhysical();
    const OvEnumNameMapper *modes = OvEnumNameMapper::extrapolationModeMapper();
    QVariantMap map;
    map.insert(kModeKey, modes ? modes->name(forward.extrapolationMode(), QStringLiteral("")) : QStringLiteral(""));
    map.insert(kLogicalKey, doubleList(forward.points(), true));
    map.insert(kPhysicalKey, doubleList(forward.points(), false));
    *target = map;
}

void serialize(const OvVectorMapper &value, QVariant *target)
{
    QVariantMap map;
    for (int i = 0; i < 3; ++i)
        serialize(value.axis(i), kAxisKeys[i], &map);
    *target = map;
}

void serialize(const OvPtzSpaceMapper &value, QVariant *target)
{
    QVariantList models;
    for (const QString &model: value.models())
        models << QVariant(model);
    QVariantMap map;
    map.insert(QStringLiteral("models"), models);
    // Both directions are written in full, including axes that were copied from the other
    // direction when the mapper was read.
    serialize(value.fromCamera(), QStringLiteral("fromCamera"), &map);
    serialize(value.toCamera(), QStringLiteral("toCamera"), &map);
    *target = map;
}

bool deserialize(const QVariant &value, OvAxisMapper *target)
{
    if (isJsonNull(value)) {
        *target = OvAxisMapper();
        return true;
    }
    if (!isMap(value))
        return false;
    const QVariantMap map = value.toMap();

    const auto modePos = map.constFind(kModeKey);
    if (modePos == map.constEnd() || isJsonNull(*modePos) || !modePos->canConvert<QString>())
        return false;
    QVector<double> logical;
    QVector<double> physical;
    if (!readDoubleList(map.value(kLogicalKey), &logical) || !readDoubleList(map.value(kPhysicalKey), &physical))
        return false;
    double logicalMultiplier;
    double physicalMultiplier;
    if (!readMultiplier(map, QStringLiteral("logicalMultiplier"), &logicalMultiplier)
        || !readMultiplier(map, QStringLiteral("physicalMultiplier"), &physicalMultiplier)) {
        return false;
    }
    if (logical.size() != physical.size())
        return false;

    const OvEnumNameMapper *modes = OvEnumNameMapper::extrapolationModeMapper();
    // An unknown mode name gives -1, and so does a missing name mapper; both refuse the axis.
    const int mode = modes ? modes->value(modePos->toString(), -1) : -1;
    if (mode == -1)
        return false;

    for (int i = 0; i < logical.size(); ++i) {
        logical[i] *= logicalMultiplier;
        physical[i] *= physicalMultiplier;
    }
    // Checked after scaling, because a multiplier can spoil good input: 0 turns 0 and 10 into two
    // equal values, and a huge one may overflow to infinity. Physical values must be distinct too,
    // as they are the x values of the reverse table.
    if (!usableAxisValues(logical) || !usableAxisValues(physical))
        return false;

    QVector<OvPtzPoint> points;
    points.reserve(logical.size());
    for (int i = 0; i < logical.size(); ++i)
        points.append(OvPtzPoint(logical[i], physical[i]));
    *target = OvAxisMapper(points, static_cast<Ov::ExtrapolationMode>(mode));
    return true;
}

bool deserialize(const QVariant &value, OvVectorMapper *target)
{
    if (isJsonNull(value)) {
        *target = OvVectorMapper();
        return true;
    }
    if (!isMap(value))
        return false;
    const QVariantMap map = value.toMap();
    // Axes are collected in a local value so that a failure on a later one leaves the target as it
    // was.
    OvVectorMapper result;
    for (int i = 0; i < 3; ++i) {
        if (!deserialize(map, kAxisKeys[i], &result.axis(i), true))
            return false;
    }
    *target = result;
    return true;
}

bool deserialize(const QVariant &value, OvPtzSpaceMapper *target)
{
    if (isJsonNull(value)) {
        *target = OvPtzSpaceMapper();
        return true;
    }
    if (!isMap(value))
        return false;
    const QVariantMap map = value.toMap();

    const auto modelsPos = map.constFind(QStringLiteral("models"));
    QStringList models;
    // The list of models must be present, though it may be empty.
    if (modelsPos == map.constEnd() || !readStringList(*modelsPos, &models))
        return false;
    OvVectorMapper fromCamera;
    OvVectorMapper toCamera;
    if (!deserialize(map, QStringLiteral("fromCamera"), &fromCamera, true)
        || !deserialize(map, QStringLiteral("toCamera"), &toCamera, true)) {
        return false;
    }

    // An axis mapper converts both ways, so one direction can stand in for the other; with neither
    // given there is nothing to copy.
    if (allNull(fromCamera) && allNull(toCamera))
        return false;
    if (allNull(fromCamera))
        fromCamera = toCamera;
    if (allNull(toCamera))
        toCamera = fromCamera;
    // Fills gaps axis by axis: x and y given in fromCamera and z in toCamera end up complete in
    // both. An axis null in both directions fails the whole mapper, even when the other two are
    // given.
    for (int i = 0; i < 3; ++i) {
        if (fromCamera.axis(i).isNull() && toCamera.axis(i).isNull())
            return false;
        if (fromCamera.axis(i).isNull())
            fromCamera.axis(i) = toCamera.axis(i);
        if (toCamera.axis(i).isNull())
            toCamera.axis(i) = fromCamera.axis(i);
    }

    *target = OvPtzSpaceMapper(fromCamera, toCamera, models);
    return true;
}

} // namespace OvJson

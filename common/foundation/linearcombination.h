#pragma once

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QVariant>
#include <QtGui/QColor>
#include <QtGui/QVector2D>
#include <QtGui/QVector3D>
#include <QtGui/QVector4D>

// a*x + b*y for the value types below; integers are combined in double and
// truncated towards zero, colour channels are clamped to 0..255.
int linearCombine(qreal a, int x, qreal b, int y);
long linearCombine(qreal a, long x, qreal b, long y);
qint64 linearCombine(qreal a, qint64 x, qreal b, qint64 y);
float linearCombine(qreal a, float x, qreal b, float y);
double linearCombine(qreal a, double x, qreal b, double y);
QPointF linearCombine(qreal a, const QPointF &x, qreal b, const QPointF &y);
QSizeF linearCombine(qreal a, const QSizeF &x, qreal b, const QSizeF &y);
QRectF linearCombine(qreal a, const QRectF &x, qreal b, const QRectF &y);
QVector2D linearCombine(qreal a, const QVector2D &x, qreal b, const QVector2D &y);
QVector3D linearCombine(qreal a, const QVector3D &x, qreal b, const QVector3D &y);
QVector4D linearCombine(qreal a, const QVector4D &x, qreal b, const QVector4D &y);
QColor linearCombine(qreal a, const QColor &x, qreal b, const QColor &y);

// Combines values of one meta-type known only at run time. Combinators are
// found through a process-wide registry, which owns them; once registered they
// are immutable and may be used from any thread.
class LinearCombinator
{
public:
    virtual ~LinearCombinator();

    int type() const { return m_type; }
    // The combination of two default values with weights 0 and 0.
    const QVariant &zero() const { return m_zero; }

    // x and y must already hold this combinator's type; otherwise a warning
    // is reported and the result is an invalid QVariant.
    QVariant combine(qreal a, const QVariant &x, qreal b, const QVariant &y) const;
    // x scaled by a.
    QVariant combine(qreal a, const QVariant &x) const;

    // x, y and result point to values of this combinator's type.
    void calculate(qreal a, const void *x, qreal b, const void *y, void *result) const;
    void calculate(qreal a, const void *x, void *result) const;

    // The combinator for the meta-type id, or null.
    static LinearCombinator *forType(int type);
    // Takes ownership; a later registration for the same type replaces the
    // earlier one in lookups (the earlier one stays owned until exit).
    static void registerCombinator(LinearCombinator *combinator);

protected:
    explicit LinearCombinator(int type);

    virtual void calculateInternal(qreal a, const void *x, qreal b, const void *y, void *result) const = 0;
    void initZero();

private:
    friend class LinearCombinatorStorage;
    int m_type;
    QVariant m_zero;
};

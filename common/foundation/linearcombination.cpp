/*
 * Computes a*x + b*y either for a type fixed at compile time, through the linearCombine overloads,
 * or for one known only as a meta-type id. In the second case forType looks the id up in one
 * shared storage, and the combinator found casts raw pointers back to its type and calls the
 * matching overload. initZero must run before a combinator is stored, because the scaling forms
 * read its zero.
 */
#include "linearcombination.h"

#include <QtCore/QReadWriteLock>
#include <QtCore/QSet>
#include <QtCore/QVector>

#include <cmath>

#include "ovlog.h"
#include "ovprocessinstance.h"

int linearCombine(qreal a, int x, qreal b, int y)
{
    // The sum is formed in qreal and cut once at the end, so the fractions of both terms count:
    // 0.5 * 3 + 0.5 * 5 gives 4, while cutting each term first would give 3.
    return int(a * x + b * y);
}

long linearCombine(qreal a, long x, qreal b, long y)
{
    return long(a * double(x) + b * double(y));
}

qint64 linearCombine(qreal a, qint64 x, qreal b, qint64 y)
{
    return qint64(a * double(x) + b * double(y));
}

float linearCombine(qreal a, float x, qreal b, float y)
{
    return float(a * double(x) + b * double(y));
}

double linearCombine(qreal a, double x, qreal b, double y)
{
    return a * x + b * y;
}

QPointF linearCombine(qreal a, const QPointF &x, qreal b, const QPointF &y)
{
    return a * x + b * y;
}

QSizeF linearCombine(qreal a, const QSizeF &x, qreal b, const QSizeF &y)
{
    return x * a + y * b;
}

QRectF linearCombine(qreal a, const QRectF &x, qreal b, const QRectF &y)
{
    // Position and size are combined separately: with both weights 0.5, (0, 0) sized 10 x 10 and
    // (10, 0) sized 20 x 10 give (5, 0) sized 15 x 10.
    return QRectF(linearCombine(a, x.topLeft(), b, y.topLeft()), linearCombine(a, x.size(), b, y.size()));
}

QVector2D linearCombine(qreal a, const QVector2D &x, qreal b, const QVector2D &y)
{
    return float(a) * x + float(b) * y;
}

QVector3D linearCombine(qreal a, const QVector3D &x, qreal b, const QVector3D &y)
{
    return float(a) * x + float(b) * y;
}

QVector4D linearCombine(qreal a, const QVector4D &x, qreal b, const QVector4D &y)
{
    return float(a) * x + float(b) * y;
}

namespace {

int combineChannel(qreal a, int x, qreal b, int y)
{
    // Truncation of an out-of-range double is undefined; clamp in double first.
    const double v = std::trunc(a * x + b * y);
    // Written as a negation so that NaN, which fails the comparison, also ends as 0.
    if (!(v >= 0.0))
        return 0;
    if (v > 255.0)
        return 255;
    return int(v);
}

// Entry for QMetaType::UnknownType: forType finds an object for that id instead of null, and
// calculate leaves the result untouched.
class NoopLinearCombinator: public LinearCombinator
{
public:
    NoopLinearCombinator(): LinearCombinator(QMetaType::UnknownType) {}

protected:
    void calculateInternal(qreal, const void *, qreal, const void *, void *) const override {}
};

template <class T>
class StandardLinearCombinator: public LinearCombinator
{
public:
    StandardLinearCombinator(): LinearCombinator(qMetaTypeId<T>()) {}

protected:
    // result must point to a constructed T, since it is assigned to. No types are checked here, so
    // combine compares them first.
    void calculateInternal(qreal a, const void *x, qreal b, const void *y, void *result) const override
    {
        *static_cast<T *>(result) = linearCombine(a, *static_cast<const T *>(x), b, *static_cast<const T *>(y));
    }
};

} // namespace

class LinearCombinatorStorage
{
public:
    LinearCombinatorStorage()
    {
        // Built-in entries go straight in: the lock is not needed while the
        // storage is being constructed, and registerCombinator would recurse.
        addBuiltIn(new NoopLinearCombinator());
        addBuiltIn(new StandardLinearCombinator<int>());
        addBuiltIn(new StandardLinearCombinator<long>());
        addBuiltIn(new StandardLinearCombinator<qint64>());
        addBuiltIn(new StandardLinearCombinator<float>());
        addBuiltIn(new StandardLinearCombinator<double>());
        addBuiltIn(new StandardLinearCombinator<QPointF>());
        addBuiltIn(new StandardLinearCombinator<QSizeF>());
        addBuiltIn(new StandardLinearCombinator<QRectF>());
        addBuiltIn(new StandardLinearCombinator<QVector2D>());
        addBuiltIn(new StandardLinearCombinator<QVector3D>());
        addBuiltIn(new StandardLinearCombinator<QVector4D>());
        addBuiltIn(new StandardLinearCombinator<QColor>());
    }

    ~LinearCombinatorStorage() { qDeleteAll(m_owned); }

    LinearCombinator *find(int type)
    {
        // The lock covers only the lookup; the pointer stays valid afterwards because combinators
        // are deleted only with the storage.
        QReadLocker lock(&m_lock);
        const QVector<LinearCombinator *> &v = type >= 0 ? m_positive : m_negative;
        const int index = type >= 0 ? type : ~type;
        return index < v.size() ? v.at(index) : nullptr;
    }

    void insert(LinearCombinator *combinator)
    {
        QWriteLocker lock(&m_lock);
        add(combinator);
    }

private:
    void addBuiltIn(LinearCombinator *combinator)
    {
        combinator->initZero();
        add(combinator);
    }
    void add(LinearCombinator *combinator);

    QVector<LinearCombinator *> m_positive;
    QVector<LinearCombinator *> m_negative;
    // Keeps replaced combinators too; being a set, it deletes one registered twice only once.
    QSet<LinearCombinator *> m_owned;
    QReadWriteLock m_lock;

};

namespace {

OvProcessInstance<LinearCombinatorStorage> s_storage;

LinearCombinatorStorage &storage()
{
    return *s_storage.get();
}

} // namespace

QColor linearCombine(qreal a, const QColor &x, qreal b, const QColor &y)
{
    return QColor(combineChannel(a, x.red(), b, y.red()), combineChannel(a, x.green(), b, y.green()),
                  combineChannel(a, x.blue(), b, y.blue()), combineChannel(a, x.alpha(), b, y.alpha()));
}

LinearCombinator::LinearCombinator(int type): m_type(type) {}

LinearCombinator::~LinearCombinator() = default;

QVariant LinearCombinator::combine(qreal a, const QVariant &x, qreal b, const QVariant &y) const
{
    // Ids that Qt does not know (a custom combinator may serve one) have no
    // value to build.
    if (m_type == QMetaType::UnknownType || !QMetaType::isRegistered(m_type))
        return QVariant();
    // calculateInternal reads both values as this combinator's type; a value
    // of another type would be read past its own storage.
    if (x.userType() != m_type || y.userType() != m_type) {
        ovWarning(QStringLiteral("Values of types '%1' and '%2' cannot be combined as '%3'.")
                      .arg(QLatin1String(x.typeName()), QLatin1String(y.typeName()),
                           QLatin1String(QMetaType::typeName(m_type))));
        return QVariant();
    }
    QVariant result(m_type, nullptr);
    calculateInternal(a, x.constData(), b, y.constData(), result.data());
    return result;
}

QVariant LinearCombinator::combine(qreal a, const QVariant &x) const
{
    return combine(a, x, 0, m_zero);
}

void LinearCombinator::calculate(qreal a, const void *x, qreal b, const void *y, void *result) const
{
    calculateInternal(a, x, b, y, result);
}

void LinearCombinator::calculate(qreal a, const void *x, void *result) const
{
    calculateInternal(a, x, 0, m_zero.constData(), result);
}

// Cannot run in the base constructor, because combine calls the virtual calculateInternal. Weights
// of 0 turn the default value into a real zero: a default QSizeF is (-1, -1) and a default QColor
// is invalid, but the stored zeros are 0 x 0 and black with alpha 0.
void LinearCombinator::initZero()
{
    const QVariant d = m_type == QMetaType::UnknownType || !QMetaType::isRegistered(m_type)
        ? QVariant()
        : QVariant(m_type, nullptr);
    m_zero = combine(0, d, 0, d);
}

LinearCombinator *LinearCombinator::forType(int type)
{
    return storage().find(type);
}

void LinearCombinator::registerCombinator(LinearCombinator *combinator)
{
    if (!combinator)
        return;
    // The zero is set before insert, as other threads may find the object once the write lock is
    // released.
    combinator->initZero();
    storage().insert(combinator);
}

// Needs the write lock, except in the storage's constructor. Negative ids are indexed by ~type, so
// -1 goes to 0 and -3 to 2. Type 5 in an empty vector makes six slots; the five unused ones hold
// null, which find returns for an unregistered type.
void LinearCombinatorStorage::add(LinearCombinator *combinator)
{
    const int type = combinator->type();
    QVector<LinearCombinator *> &v = type >= 0 ? m_positive : m_negative;
    const int index = type >= 0 ? type : ~type;
    if (index >= v.size())
        v.resize(index + 1);
    v[index] = combinator;
    m_owned.insert(combinator);
}

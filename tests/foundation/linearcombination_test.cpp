/*
 * Exercises the weighted sum a * x + b * y in two forms: the typed linearCombine calls and the
 * LinearCombinator objects looked up by meta type id. The first two tests pin truncation and
 * clamping; the third checks what the registry returns for known and unknown ids, and the QVariant
 * and raw-pointer ways into a combinator. The last test changes the process-wide registry, and its
 * two local subclasses stay registered after it ends. The replacement for double keeps the type
 * and zero value, so the registry test still holds if it runs afterwards.
 */
#include <gtest/gtest.h>

#include "foundation/linearcombination.h"

namespace {

// Registered under a negative id that no built-in uses.
class NegativeCombinator: public LinearCombinator
{
public:
    explicit NegativeCombinator(int type): LinearCombinator(type) {}

protected:
    // Leaves result untouched, which is enough because the test compares this object's pointer and
    // does not combine with it.
    void calculateInternal(qreal, const void *, qreal, const void *, void *) const override {}
};

class DoubleTwice: public LinearCombinator
{
public:
    DoubleTwice(): LinearCombinator(QMetaType::Double) {}

protected:
    // Doubles the usual sum so the test can tell which combinator ran: 1 * 1.5 + 1 * 1.0 is 2.5,
    // and this gives 5.0. The pointers are untyped, so x, y and result must point to double, the
    // type passed to the base constructor.
    void calculateInternal(qreal a, const void *x, qreal b, const void *y, void *result) const override
    {
        *static_cast<double *>(result) = 2 * (a * *static_cast<const double *>(x) + b * *static_cast<const double *>(y));
    }
};

} // namespace

TEST(LinearCombination, ScalarsTruncateTowardsZero)
{
    // 0.5 * 3 + 0.5 * 4 is 3.5 and becomes 3. The negative twin, -3.5, must become -3, where
    // rounding down would give -4.
    EXPECT_EQ(linearCombine(0.5, 3, 0.5, 4), 3);
    EXPECT_EQ(linearCombine(0.5, -3, 0.5, -4), -3);
    EXPECT_EQ(linearCombine(0.5, 3L, 0.5, 4L), 3L);
    // 2^40 does not fit in 32 bits, so an intermediate int would show up here.
    EXPECT_EQ(linearCombine(0.5, qint64(1) << 40, 0.5, qint64(1) << 40), qint64(1) << 40);
    EXPECT_FLOAT_EQ(linearCombine(0.25, 1.0f, 0.75, 2.0f), 1.75f);
    EXPECT_DOUBLE_EQ(linearCombine(2.0, 1.5, -1.0, 0.5), 2.5);
    EXPECT_EQ(linearCombine(0.5, QPointF(0, 2), 0.5, QPointF(4, 4)), QPointF(2, 3));
    EXPECT_EQ(linearCombine(2, QSizeF(1, 2), 1, QSizeF(3, 4)), QSizeF(5, 8));
    EXPECT_EQ(linearCombine(0.5, QRectF(0, 0, 10, 10), 0.5, QRectF(10, 10, 20, 20)), QRectF(5, 5, 15, 15));
    EXPECT_EQ(linearCombine(0.5, QVector3D(2, 4, 6), 1, QVector3D(1, 1, 1)), QVector3D(2, 3, 4));
}

TEST(LinearCombination, ColourChannelsClamp)
{
    const QColor light(200, 200, 200, 255);
    const QColor dark(100, 100, 100, 255);
    EXPECT_EQ(linearCombine(1, light, 1, dark), QColor(255, 255, 255, 255));
    // Alpha is weighted like the colour channels: -255 clamps to 0, so the result is transparent
    // rather than opaque black.
    EXPECT_EQ(linearCombine(-1, light, 0, dark), QColor(0, 0, 0, 0));
    EXPECT_EQ(linearCombine(0.5, light, 0.5, dark), QColor(150, 150, 150, 255));
    // Far outside the int range still clamps instead of overflowing.
    EXPECT_EQ(linearCombine(1e300, light, 0, dark), QColor(255, 255, 255, 255));
}

TEST(LinearCombination, RegistryHoldsBuiltInsWithZeros)
{
    const int types[] = {QMetaType::Int,     QMetaType::Long,      QMetaType::LongLong,  QMetaType::Float,
                         QMetaType::Double,  QMetaType::QPointF,   QMetaType::QSizeF,    QMetaType::QRectF,
                         QMetaType::QVector2D, QMetaType::QVector3D, QMetaType::QVector4D, QMetaType::QColor};
    for (int type: types) {
        const LinearCombinator *c = LinearCombinator::forType(type);
        ASSERT_NE(c, nullptr) << QMetaType::typeName(type);
        EXPECT_EQ(c->type(), type);
        EXPECT_EQ(c->zero().userType(), type) << QMetaType::typeName(type);
    }
    const LinearCombinator *noop = LinearCombinator::forType(QMetaType::UnknownType);
    ASSERT_NE(noop, nullptr);
    EXPECT_FALSE(noop->zero().isValid());
    EXPECT_FALSE(noop->combine(1, QVariant(), 1, QVariant()).isValid());

    const QColor colourZero = LinearCombinator::forType(QMetaType::QColor)->zero().value<QColor>();
    // A default-constructed QColor is invalid, so a default value would not do as the zero here.
    EXPECT_TRUE(colourZero.isValid());
    EXPECT_EQ(colourZero, QColor(0, 0, 0, 0));

    EXPECT_EQ(LinearCombinator::forType(QMetaType::QString), nullptr);
    EXPECT_EQ(LinearCombinator::forType(QMetaType::UInt), nullptr);
    EXPECT_EQ(LinearCombinator::forType(100000), nullptr);

    const LinearCombinator *ints = LinearCombinator::forType(QMetaType::Int);
    EXPECT_EQ(ints->combine(2, QVariant(3)), QVariant(6));
    EXPECT_EQ(ints->combine(0.5, QVariant(3), 0.5, QVariant(4)), QVariant(3));
    // Values that do not hold the combinator's type are refused, not read.
    EXPECT_FALSE(ints->combine(1, QVariant(QStringLiteral("3")), 1, QVariant(4)).isValid());
    EXPECT_FALSE(LinearCombinator::forType(QMetaType::QRectF)->combine(1, QVariant(3)).isValid());
    int x = 5, y = 7, result = 0;
    ints->calculate(1, &x, 1, &y, &result);
    EXPECT_EQ(result, 12);
    // The one-operand form computes 3 * 5 and overwrites the 12 left by the call before.
    ints->calculate(3, &x, &result);
    EXPECT_EQ(result, 15);
}

TEST(LinearCombination, LaterRegistrationWins)
{
    // The registry lives as long as the process: every run of this test
    // takes an id that no earlier run registered.
    static int nextNegativeId = -5;
    const int id = nextNegativeId--;
    EXPECT_EQ(LinearCombinator::forType(id), nullptr);
    auto *negative = new NegativeCombinator(id);
    LinearCombinator::registerCombinator(negative);
    EXPECT_EQ(LinearCombinator::forType(id), negative);
    EXPECT_EQ(LinearCombinator::forType(-1), nullptr);

    const LinearCombinator *builtIn = LinearCombinator::forType(QMetaType::Double);
    auto *replacement = new DoubleTwice();
    LinearCombinator::registerCombinator(replacement);
    EXPECT_EQ(LinearCombinator::forType(QMetaType::Double), replacement);
    // On a repeated run builtIn is the DoubleTwice registered by the run before, and the pointers
    // still differ.
    EXPECT_NE(builtIn, replacement);
    EXPECT_EQ(replacement->combine(1, QVariant(1.5), 1, QVariant(1.0)), QVariant(5.0));
    EXPECT_EQ(replacement->zero(), QVariant(0.0));
}

/*
 * Runs one registration scenario against a plain class and a QObject class: the first instance
 * registers, a second one only causes a warning, and the registration ends with the first. The
 * warnings are read back from a log file in a temporary directory, so the log must be open before
 * an instance is made.
 */
#include <QtCore/QFile>
#include <QtCore/QObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "foundation/ovlog.h"
#include "foundation/singleton.h"

namespace ovtest {

class PlainSingleton: public Singleton<PlainSingleton>
{
public:
    virtual ~PlainSingleton() = default;
};

class QObjectSingleton: public QObject, public Singleton<QObjectSingleton>
{
    Q_OBJECT
};

} // namespace ovtest

namespace {

template <class T>
void expectOneRegistration(const QByteArray &className)
{
    QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/s");
    ASSERT_TRUE(OvLog::instance()->create(base, 1 << 20, 5, OV_LOG_INFO));
    ovInstallLogMessageHandler();

    EXPECT_EQ(T::instance(), nullptr);
    {
        T first;
        EXPECT_EQ(T::instance(), &first);
        {
            T second;
            EXPECT_EQ(T::instance(), &first);
        }
        // The end of the second instance must leave the first one's registration alone.
        EXPECT_EQ(T::instance(), &first);
    }
    EXPECT_EQ(T::instance(), nullptr);

    QFile f(base + QStringLiteral(".log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Lines end in \r\n, so splitting at \n leaves the \r that the check below expects.
    const QList<QByteArray> lines = f.readAll().mid(3).split('\n');
    int warnings = 0;
    for (const QByteArray &line: lines) {
        if (!line.contains("(WARNING): "))
            continue;
        ++warnings;
        EXPECT_TRUE(line.contains("Singleton<"));
        EXPECT_TRUE(line.endsWith("Instance of " + className + " already exists.\r")) << line.constData();
    }
    EXPECT_EQ(warnings, 1);
}

} // namespace

TEST(Singleton, SecondInstanceWarnsWithDemangledName)
{
    expectOneRegistration<ovtest::PlainSingleton>("ovtest::PlainSingleton");
}

TEST(Singleton, SecondQObjectInstanceWarnsWithClassName)
{
    expectOneRegistration<ovtest::QObjectSingleton>("ovtest::QObjectSingleton");
}

#include "singleton_test.moc"

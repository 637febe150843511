#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test program runs inside a QCoreApplication so that QObject-based code,
// queued connections and QSignalSpy work as they do in the programs.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

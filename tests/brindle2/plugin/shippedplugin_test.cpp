// The shipped plug-in in a host on a machine without the hardware: it loads
// like any Qt plug-in of the decoder interface, never initialises, and
// streams end up decoded in software.
#include <gtest/gtest.h>

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>

#include "plugin_testsupport.h"

using namespace plugintest;

namespace {

// The names of the library's dynamic symbols that it defines; empty when nm
// cannot be run.
QSet<QString> definedDynamicSymbols(const QString &library)
{
    // A program that cannot be started makes waitForFinished return false, so a missing nm also
    // ends in the empty set.
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), library});
    if (!nm.waitForFinished(20000) || nm.exitCode() != 0)
        return {};
    QSet<QString> names;
    for (const QByteArray &line: nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A defined symbol is printed as address, type and name, such as "0000000000001139 T
        // qt_plugin_instance". The empty piece after the last newline has fewer fields and is
        // passed over.
        if (fields.size() >= 3)
            names << QString::fromLatin1(fields.last());
    }
    return names;
}

// Six frames give the "stream 6" that the tests expect, and the baseline profile has no B frames.
const QStringList kSmallStreamArguments = {QStringLiteral("-frames:v"), QStringLiteral("6"), QStringLiteral("-profile:v"),
                                           QStringLiteral("baseline")};

} // namespace

TEST(ShippedPluginTest, LoadsAsAPluginOfTheDecoderInterface)
{
    PluginHost host(shippedPlugin());
    ASSERT_TRUE(host.isReady());
    EXPECT_EQ(host.command(QStringLiteral("load")), QStringLiteral("load 1 BrindlePlugin"));
    // qobject_cast by the interface id, qt_metacast by the class and by the
    // interface name, and dynamic_cast to the client interface all reach
    // across the library's boundary.
    EXPECT_EQ(host.command(QStringLiteral("casts")), QStringLiteral("casts 1 1 1 1"));
    EXPECT_EQ(host.command(QStringLiteral("instance")), QStringLiteral("instance 1 1"));
    // 16777216 is 0x01000000, that is 1 << 24.
    EXPECT_EQ(host.command(QStringLiteral("version")), QStringLiteral("version 16777216"));
    EXPECT_EQ(host.command(QStringLiteral("codecs")), QStringLiteral("codecs 28"));
    // A host that deleted the object gets a new one.
    EXPECT_EQ(host.command(QStringLiteral("renew")), QStringLiteral("renew 1 BrindlePlugin"));
    // Asked again after renew, so the second object has to pass the same checks as the first.
    EXPECT_EQ(host.command(QStringLiteral("instance")), QStringLiteral("instance 1 1"));
    EXPECT_EQ(host.command(QStringLiteral("casts")), QStringLiteral("casts 1 1 1 1"));
}

TEST(ShippedPluginTest, ExportsOnlyItsEntryPoints)
{
    const QSet<QString> shipped = definedDynamicSymbols(shippedPlugin());
    // A Qt plug-in has to export its entry points, so an empty set means that nm failed, not that
    // nothing is exported.
    if (shipped.isEmpty())
        GTEST_SKIP() << "nm cannot be run here";
    EXPECT_EQ(shipped, (QSet<QString>{QStringLiteral("qt_plugin_instance"), QStringLiteral("qt_plugin_query_metadata")}));
    // The test plug-in may add one name, its control function. Comparing whole sets fails on a
    // symbol too many as well as on one missing.
    EXPECT_EQ(definedDynamicSymbols(testPlugin()),
              (QSet<QString>{QStringLiteral("qt_plugin_instance"), QStringLiteral("qt_plugin_query_metadata"),
                             QStringLiteral("brindle2TestControl")}));
}

TEST(ShippedPluginTest, WithoutHardwareEveryCallTriesTheInitialisationAgain)
{
    PluginHost host(shippedPlugin());
    ASSERT_TRUE(host.isReady());
    EXPECT_EQ(host.command(QStringLiteral("load")), QStringLiteral("load 1 BrindlePlugin"));
    // The log is attached before init, so that the failure line of the first attempt can be
    // counted.
    EXPECT_EQ(host.command(QStringLiteral("log")), QStringLiteral("log"));
    EXPECT_EQ(host.command(QStringLiteral("supported")), QStringLiteral("supported 0")) << "nothing is admitted before initialisation";
    // Kept in a variable because the outcome decides whether the test applies: where the hardware
    // initialises, the failures expected below do not come about.
    const QString init = host.command(QStringLiteral("init"));
    if (init == QLatin1String("init 1"))
        GTEST_SKIP() << "this machine decodes on hardware";
    EXPECT_EQ(init, QStringLiteral("init 0"));
    const QString failure = QStringLiteral("(ERROR): Failed to create Intel media SDK parent session. Status -3");
    // This count is the base for the one after the create calls, which must still be 1.
    EXPECT_EQ(host.logCount(failure), 1) << host.log().toStdString();
    EXPECT_EQ(host.command(QStringLiteral("hw")), QStringLiteral("hw 0"));

    // The frames reach the host as a file, and its answer "stream 6" confirms that it took in all
    // six.
    writeFrames(host.filePath(QStringLiteral("frames")),
                x264Units(QStringLiteral("baseline6"), QStringLiteral("testsrc2=size=320x240:rate=25"), kSmallStreamArguments));
    EXPECT_EQ(host.command(QStringLiteral("stream ") + host.filePath(QStringLiteral("frames"))), QStringLiteral("stream 6"));
    for (int attempt = 1; attempt <= 2; ++attempt)
        EXPECT_EQ(host.command(QStringLiteral("create 28 0")), QStringLiteral("null"));
    // Each attempt failed again; the line waits a minute before it tells so
    // (the test plug-in's tests count them).
    EXPECT_EQ(host.logCount(failure), 1);
    // The absence of this line shows that both create calls stopped before a decoder was made.
    EXPECT_FALSE(host.log().contains(QStringLiteral("BrindlePlugin. Creating decoder...")));
}

// There is no load command here: the factory is given the plug-in's folder and loads the library
// from it. The plug-in fails to initialise, the log tells of that and of the switch to software
// once each, and the resulting decoder then has to decode the same six frames.
TEST(ShippedPluginTest, TheDecoderFactoryFallsBackToSoftware)
{
    PluginHost host(shippedPlugin());
    ASSERT_TRUE(host.isReady());
    const QList<dectest::Unit> units =
        x264Units(QStringLiteral("baseline6"), QStringLiteral("testsrc2=size=320x240:rate=25"), kSmallStreamArguments);
    writeFrames(host.filePath(QStringLiteral("frames")), units);
    EXPECT_EQ(host.command(QStringLiteral("stream ") + host.filePath(QStringLiteral("frames"))), QStringLiteral("stream 6"));

    const QString answer = host.command(QStringLiteral("factory ") + QFileInfo(shippedPlugin()).absolutePath());
    // A closing 1 marks a hardware decoder, so the software answer expected below ends in 0.
    if (answer.endsWith(QLatin1String(" 1")))
        GTEST_SKIP() << "this machine decodes on hardware";
    EXPECT_EQ(answer, QStringLiteral("decoder 1 0 2 -1 0")) << "a software decoder";
    EXPECT_EQ(host.logCount(QStringLiteral("(ERROR): Failed to initialize plugin ") + shippedPlugin()), 1);
    EXPECT_EQ(host.logCount(QStringLiteral("(WARNING): Hardware acceleration is not supported. Switching to software decoding...")), 1);

    const QString pictures = host.filePath(QStringLiteral("pictures"));
    // Only the first nine characters are compared, which leaves the rest of the answer open.
    EXPECT_EQ(host.command(QStringLiteral("decode 1 0 6 ") + pictures).left(9), QStringLiteral("decoded 0"));
    // A decoder may hold pictures back until it is drained, so the count of six can be relied on
    // only after this call. Both commands append to the one file.
    host.command(QStringLiteral("drain 1 ") + pictures);
    const QList<dectest::Picture> decoded = readPictures(pictures);
    EXPECT_EQ(decoded.size(), 6);
    // The reference is decoded from the same units within the test process, so the host's pictures
    // have to agree in content as well as in number.
    EXPECT_TRUE(decoded == dectest::referenceDecode(units, AV_CODEC_ID_H264, dectest::Threading()));
}

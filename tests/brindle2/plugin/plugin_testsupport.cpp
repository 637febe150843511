/*
 * Runs a plug-in inside a child process and talks to it in lines of text. A PluginHost starts the
 * program, waits for its "ready" line, then pairs each command written to standard input with one
 * answer line read back. HostFolder prepares a folder with the program and its configuration, and
 * its program path can be handed to a PluginHost. Bulk data goes through files: writeFrames stores
 * a stream for the host, and readPictures reads the records it appended. Failures here do not end
 * the calling test, so the test has to look at isReady or isValid itself.
 */
#include "plugin_testsupport.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDataStream>
#include <QtCore/QFile>

#include <unistd.h>

#include "media/ovdecodedframe.h"
#include "support/testhelperprocess.h"

namespace plugintest {

namespace {

// 1080p pictures decoded under the sanitizers take their time.
constexpr int kAnswerTimeoutMs = 60000;

} // namespace

QString shippedPlugin()
{
    return QStringLiteral(OV_BRINDLE2_SHIPPED_PLUGIN);
}

QString testPlugin()
{
    return QStringLiteral(OV_BRINDLE2_TEST_PLUGIN);
}

QString defaultHostProgram()
{
    return QStringLiteral(OV_TEST_HELPER_DIR "/brindle2_plugin_host");
}

HostFolder::HostFolder(const QByteArray &conf):
    // Beside the test program, so that the host can be linked, not copied.
    m_dir(QCoreApplication::applicationDirPath() + QStringLiteral("/brindle2-host-XXXXXX"))
{
    if (!m_dir.isValid())
        return;
    const QString program = m_dir.path() + QStringLiteral("/brindle2_plugin_host");
    // A hard link saves the copy but cannot cross file systems, hence the fallback.
    if (::link(QFile::encodeName(defaultHostProgram()).constData(), QFile::encodeName(program).constData()) != 0
        && !QFile::copy(defaultHostProgram(), program)) {
        ADD_FAILURE() << "cannot place the host program in " << m_dir.path().toStdString();
        return;
    }
    QFile::setPermissions(program, QFile::permissions(defaultHostProgram()));
    // A null array means no file, while an empty but non-null one writes an empty file.
    if (!conf.isNull()) {
        QFile file(confPath());
        if (!file.open(QIODevice::WriteOnly) || file.write(conf) != conf.size()) {
            ADD_FAILURE() << "cannot write " << confPath().toStdString();
            return;
        }
    }
    // Set last, so that each early return above leaves the path empty and isValid false.
    m_program = program;
}

PluginHost::PluginHost(const QString &plugin, const QString &program)
{
    // Error output goes straight to the test's own, which keeps it apart from the answer lines on
    // standard output.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, {plugin, m_dir.path() + QStringLiteral("/host")});
    m_ready = m_dir.isValid() && readLine(kAnswerTimeoutMs) == QLatin1String("ready");
    EXPECT_TRUE(m_ready) << "the host did not start: " << program.toStdString();
}

PluginHost::~PluginHost()
{
    // A host that has ended before, as after kill(), is neither asked to quit nor judged by its
    // exit status.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.write("quit\n");
    if (!m_process.waitForFinished(20000)) {
        ADD_FAILURE() << "the host did not quit";
        kill();
        return;
    }
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit) << "the host crashed";
    EXPECT_EQ(m_process.exitCode(), 0);
}

QString PluginHost::readLine(int timeoutMs)
{
    return readTestHelperLine(m_process, timeoutMs);
}

QString PluginHost::command(const QString &line)
{
    send(line);
    const QString answer = readLine(kAnswerTimeoutMs);
    EXPECT_FALSE(answer.isEmpty()) << "no answer to " << line.toStdString();
    return answer;
}

void PluginHost::send(const QString &line)
{
    m_process.write((line + QLatin1Char('\n')).toUtf8());
    // QProcess buffers what is written and needs an event loop or a wait call to pass it on; no
    // event loop runs between send and answer.
    m_process.waitForBytesWritten(5000);
}

// The answer to a sent line has to be read before the next command, or that command would take the
// earlier line for its own.
QString PluginHost::answer()
{
    const QString answer = readLine(kAnswerTimeoutMs);
    EXPECT_FALSE(answer.isEmpty()) << "no answer";
    return answer;
}

// Read afresh on each call. A log that cannot be opened, for instance because it does not exist
// yet, reads as empty, so logCount gives 0.
QString PluginHost::log() const
{
    QFile file(m_dir.path() + QStringLiteral("/host.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The wait lets the process state reach NotRunning, which the destructor tests.
void PluginHost::kill()
{
    m_process.kill();
    m_process.waitForFinished(20000);
}

void startTestPlugin(PluginHost &host, const QString &usageKey)
{
    EXPECT_EQ(host.command(QStringLiteral("load")), QStringLiteral("load 1 BrindlePlugin"));
    EXPECT_EQ(host.command(QStringLiteral("log")), QStringLiteral("log"));
    EXPECT_EQ(host.command(QStringLiteral("control usageKey ") + usageKey), QStringLiteral("control 0"));
}

// Each frame is a 32-bit flag word, a 64-bit timestamp and the length-prefixed bytes. The casts
// fix the widths, which whoever reads the file has to match.
void writeFrames(const QString &path, const QList<dectest::Unit> &units)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    QDataStream out(&file);
    for (const dectest::Unit &unit: units)
        out << qint32(unit.key ? OvAbstractMediaData::MediaFlags_AVKey : 0) << qint64(unit.timestamp()) << unit.bytes;
}

QList<dectest::Picture> readPictures(const QString &path)
{
    QList<dectest::Picture> pictures;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return pictures;
    QDataStream in(&file);
    while (!in.atEnd()) {
        qint32 width = 0;
        qint32 height = 0;
        qint32 format = 0;
        qint64 pts = 0;
        in >> width >> height >> format >> pts;
        QByteArray planes[OvDecodedFrame::kPlaneCount];
        OvDecodedFrame frame;
        // The frame only points into planes, which live for one turn of the loop, so pictureOf has
        // to run before the turn ends.
        frame.setUseExternalData(true);
        for (int p = 0; p < OvDecodedFrame::kPlaneCount; ++p) {
            qint32 linesize = 0;
            in >> linesize >> planes[p];
            frame.linesize[p] = linesize;
            frame.data[p] = planes[p].isEmpty() ? nullptr : reinterpret_cast<quint8 *>(planes[p].data());
        }
        // Checked once after all planes, because a stream that ran short stays in its error state.
        // The cut record is dropped and the pictures before it are kept.
        if (in.status() != QDataStream::Ok) {
            ADD_FAILURE() << "a picture record ends early in " << path.toStdString();
            break;
        }
        frame.width = width;
        frame.height = height;
        frame.format = format;
        frame.pts = pts;
        pictures << dectest::pictureOf(frame);
    }
    return pictures;
}

QList<dectest::Unit> x264Units(const QString &name, const QString &source, const QStringList &arguments, int firstIndex)
{
    return dectest::split(dectest::x264(name, source, arguments).bytes, AV_CODEC_ID_H264, firstIndex);
}

} // namespace plugintest

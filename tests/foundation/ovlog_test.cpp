#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "connection/ovobjectthreadpuller.h"
#include "foundation/ovlog.h"
#include "foundation/ovloglimiter.h"
#include "support/waituntil.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Sends the standard error stream to a file for its lifetime.
class StderrToFile
{
public:
    explicit StderrToFile(const QString &path)
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        m_valid = m_saved >= 0 && file >= 0;
        if (file >= 0) {
            ::dup2(file, 2);
            ::close(file);
        }
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        if (m_saved >= 0) {
            ::dup2(m_saved, 2);
            ::close(m_saved);
        }
    }
    StderrToFile(const StderrToFile &) = delete;
    StderrToFile &operator=(const StderrToFile &) = delete;

    bool isValid() const { return m_valid; }

private:
    int m_saved = -1;
    bool m_valid = false;
};

// The process-wide log pointed at a fresh directory for each test.
class OvLogTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_base = m_dir.path() + QStringLiteral("/B");
        ASSERT_TRUE(OvLog::instance()->create(m_base, 10 * 1024 * 1024, 5, OV_LOG_DEBUG2));
        // Qt's own messages pass a limiter that the tests before may have
        // filled.
        OvLogLimiter::resetAllForTest();
    }

    // Qt's own handler again: ours, installed by the next test, would
    // otherwise still pass messages on to a stand-in a test put before it.
    void TearDown() override { qInstallMessageHandler(nullptr); }

    // A log of 200-byte files at *base, in *folder of its own, that has
    // written a line; then the folder is removed under it.
    void logInAFolderThatVanishes(QString *folder, QString *base)
    {
        *folder = m_dir.path() + QStringLiteral("/sub");
        *base = *folder + QStringLiteral("/B");
        ASSERT_TRUE(QDir().mkpath(*folder));
        OvLog *log = OvLog::instance();
        ASSERT_TRUE(log->create(*base, 200, 5, OV_LOG_INFO));
        log->log("before", OV_LOG_INFO);
        ASSERT_TRUE(QDir(*folder).removeRecursively());
    }

    QString file(const QString &suffix = QString()) const { return m_base + suffix + QStringLiteral(".log"); }

    // Text of every line after the byte-order mark, without the line head.
    QStringList texts(const QString &path) const
    {
        const QByteArray data = readAll(path);
        QStringList result;
        if (!data.startsWith("\xEF\xBB\xBF"))
            return {QStringLiteral("<no BOM>")};
        const QRegularExpression re(QStringLiteral(
            "^\\S{2,} \\S{2,} \\d{1,2} \\d{2}  \\d{2}:\\d{2}:\\d{2}\\.\\d{3} Thread [0-9a-f]+ \\(([A-Z0-9]+)\\): (.*)$"));
        for (const QByteArray &line: data.mid(3).split('\n')) {
            if (line.isEmpty())
                continue;
            if (!line.endsWith('\r'))
                return {QStringLiteral("<no CR>")};
            const auto m = re.match(QString::fromUtf8(line.left(line.size() - 1)));
            if (!m.hasMatch())
                return {QStringLiteral("<bad line> ") + QString::fromUtf8(line)};
            result << m.captured(1) + QLatin1Char(':') + m.captured(2);
        }
        return result;
    }

    QTemporaryDir m_dir;
    QString m_base;
};

} // namespace

TEST_F(OvLogTest, WritesBomAndLineFormatOfEveryForm)
{
    OvLog *log = OvLog::instance();
    log->log(QStringLiteral("h\u00e9llo"), OV_LOG_INFO);
    log->log("a", 7, OV_LOG_WARNING);
    log->log("Software version: ", QByteArray("1.2"), QLatin1String("!"), OV_LOG_ERROR);
    log->log(OV_LOG_DEBUG, "n=%d s=%s", 42, "x");
    log->log("always", OV_LOG_UNKNOWN);

    // The line head names the writing thread by its system id in hexadecimal.
    const QByteArray head = " Thread " + QByteArray::number(qulonglong(::syscall(SYS_gettid)), 16) + " (INFO): ";
    EXPECT_TRUE(readAll(file()).contains(head)) << head.constData();
    EXPECT_EQ(texts(file()),
              QStringList({QStringLiteral("INFO:h\u00e9llo"), QStringLiteral("WARNING:a7"),
                           QStringLiteral("ERROR:Software version: 1.2!"), QStringLiteral("DEBUG:n=42 s=x"),
                           QStringLiteral("UNKNOWN:always")}));
}

TEST_F(OvLogTest, LevelFiltersLinesAndHandleWithoutPrivatePartIsInactive)
{
    OvLog *log = OvLog::instance();
    log->setLogLevel(OV_LOG_ERROR);
    for (int level = OV_LOG_UNKNOWN; level <= OV_LOG_DEBUG2; ++level)
        log->log(QString::number(level), OvLogLevel(level));
    EXPECT_EQ(texts(file()), QStringList({QStringLiteral("UNKNOWN:0"), QStringLiteral("ALWAYS:1"),
                                          QStringLiteral("ERROR:2")}));

    OvLog detached;
    EXPECT_EQ(detached.logLevel(), OV_LOG_ERROR);
    for (int level = OV_LOG_UNKNOWN; level <= OV_LOG_DEBUG2; ++level)
        EXPECT_FALSE(detached.isActive(OvLogLevel(level)));
    EXPECT_FALSE(detached.create(m_base, 100, 5, OV_LOG_INFO));
    detached.log("nothing", OV_LOG_ALWAYS);

    OvLog copy;
    copy = *log;
    EXPECT_EQ(copy.logLevel(), OV_LOG_ERROR);
    EXPECT_EQ(OvLog::logFileName(), file());
}

TEST_F(OvLogTest, PrintfFormCutsLongTextAtBuffer)
{
    const QByteArray big(5000, 'x');
    OvLog::instance()->log(OV_LOG_INFO, "%s", big.constData());
    const QStringList lines = texts(file());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.first(), QStringLiteral("INFO:") + QString(1023, QLatin1Char('x')));
}

TEST_F(OvLogTest, ReopeningNonEmptyFileAppendsWithoutSecondBom)
{
    OvLog::instance()->log("first", OV_LOG_INFO);
    ASSERT_TRUE(OvLog::instance()->create(m_base, 10 * 1024 * 1024, 5, OV_LOG_INFO));
    OvLog::instance()->log("second", OV_LOG_INFO);
    EXPECT_EQ(readAll(file()).count("\xEF\xBB\xBF"), 1);
    EXPECT_EQ(texts(file()), QStringList({QStringLiteral("INFO:first"), QStringLiteral("INFO:second")}));
}

TEST_F(OvLogTest, RotationKeepsFiveBackupsAndDropsOldest)
{
    OvLog *log = OvLog::instance();
    // Every line reaches the limit, so every line rotates.
    ASSERT_TRUE(log->create(m_base, 1, 5, OV_LOG_INFO));
    for (int i = 1; i <= 6; ++i)
        log->log(QStringLiteral("L%1").arg(i), OV_LOG_INFO);

    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(texts(file(QString::asprintf("%.3d", n))), QStringList({QStringLiteral("INFO:L%1").arg(n + 1)}))
            << n;
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("006"))));
    EXPECT_EQ(readAll(file()), QByteArray("\xEF\xBB\xBF"));
}

TEST_F(OvLogTest, RotationAboveGapKeepsLowerBackups)
{
    OvLog *log = OvLog::instance();
    {
        QFile f(file(QStringLiteral("003")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    ASSERT_TRUE(log->create(m_base, 1, 5, OV_LOG_INFO));
    log->log("rotated", OV_LOG_INFO);
    EXPECT_EQ(texts(file(QStringLiteral("004"))), QStringList({QStringLiteral("INFO:rotated")}));
    EXPECT_EQ(readAll(file(QStringLiteral("003"))), QByteArray("old"));
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("001"))));
}

TEST_F(OvLogTest, InitLogParsesLevelNames)
{
    struct Case
    {
        const char *name;
        OvLogLevel level;
        bool unknown;
    };
    const Case cases[] = {
        {"", OV_LOG_INFO, false},         {"DEBUG2", OV_LOG_DEBUG2, false}, {" debug2 ", OV_LOG_DEBUG2, false},
        {"warning", OV_LOG_WARNING, false}, {"nonsense", OV_LOG_INFO, true}, {"UNKNOWN", OV_LOG_INFO, true},
    };
    const QString marker = QStringLiteral("ALWAYS:") + QString(81, QLatin1Char('='));
    for (const Case &c: cases) {
        QFile::remove(file());
        ASSERT_TRUE(OvLog::instance()->create(m_base, 10 * 1024 * 1024, 5, OV_LOG_DEBUG));
        initLog(QLatin1String(c.name));
        EXPECT_EQ(OvLog::instance()->logLevel(), c.level) << c.name;
        QStringList expected{marker};
        if (c.unknown)
            expected << QStringLiteral("ALWAYS:Unknown log level specified. Using level INFO");
        EXPECT_EQ(texts(file()), expected) << c.name;
    }
    EXPECT_EQ(ovLogLevelFromString(QStringLiteral("error")), OV_LOG_ERROR);
    EXPECT_EQ(ovLogLevelToString(OV_LOG_DEBUG2), QStringLiteral("DEBUG2"));
}

TEST_F(OvLogTest, QtMessagesLandAtTheirLevels)
{
    ovInstallLogMessageHandler();
    qDebug("dbg");
    qInfo("inf");
    qWarning("warn %d \xc3\xa9", 1);
    qCritical("crit");
    ovLogMessageHandler(QtFatalMsg, "fatal");
    EXPECT_EQ(texts(file()), QStringList({QStringLiteral("DEBUG:dbg"), QStringLiteral("INFO:inf"),
                                          QStringLiteral("WARNING:warn 1 \u00e9"), QStringLiteral("ERROR:crit"),
                                          QStringLiteral("ERROR:fatal")}));
}

// Qt's own messages (a refused connection may bring one for each request)
// are limited as the lines peers cause; the program's own all go through.
TEST_F(OvLogTest, QtsOwnMessagesAreLimitedAndTheProgramsAreNot)
{
    // Nothing of it on the standard error stream.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    ovInstallLogMessageHandler();
    constexpr int kEach = 30;
    for (int i = 0; i < kEach; ++i) {
        // Qt's warning "QString::arg: Argument missing".
        (void) QStringLiteral("no marker").arg(i);
        // The program's own warning (a file built with the message context).
        ovDeleteLater(nullptr);
    }
    EXPECT_EQ(readAll(file()).count("QString::arg: Argument missing"), 10);
    EXPECT_EQ(readAll(file()).count("Unexpected null parameter 'object'."), kEach);
    EXPECT_TRUE(testWaitUntil([&] {
        return readAll(file()).contains("Left out 20 more line(s) of the kind \"Qt's own message\"");
    }, 10000)) << readAll(file()).constData();
}

TEST_F(OvLogTest, LinesFromManyThreadsStayWhole)
{
    OvLog *log = OvLog::instance();
    ASSERT_TRUE(log->create(m_base, 4096, 5, OV_LOG_INFO));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([log, t] {
            for (int i = 0; i < 200; ++i)
                log->log(QStringLiteral("t%1 line %2 ").arg(t).arg(i) + QString(40, QLatin1Char('z')), OV_LOG_INFO);
        });
    }
    for (auto &th: threads)
        th.join();
    int total = 0;
    const QStringList candidates = QDir(m_dir.path()).entryList({QStringLiteral("*.log")});
    for (const QString &name: candidates) {
        const QStringList lines = texts(m_dir.path() + QLatin1Char('/') + name);
        for (const QString &l: lines)
            EXPECT_TRUE(l.startsWith(QLatin1String("INFO:t"))) << l.toStdString();
        total += lines.size();
    }
    // Only the newest six files survive, each under 4096 bytes plus one line.
    EXPECT_EQ(candidates.size(), 6);
    EXPECT_GT(total, 0);
}

// Text that came from a peer must not be able to start a line of its own or
// steer a terminal, in the file or on the standard error stream.
TEST_F(OvLogTest, ControlCharactersAreEscapedSoNoLineCanBeForged)
{
    struct Case
    {
        QString text;
        QString stored;
    };
    const Case cases[] = {
        {QStringLiteral("GET /x\r\nMon Jan 1 24  00:00:00.000 Thread 1 (ERROR): forged"),
         QStringLiteral("GET /x\\r\\nMon Jan 1 24  00:00:00.000 Thread 1 (ERROR): forged")},
        {QStringLiteral("bare\nfeed and \rreturn"), QStringLiteral("bare\\nfeed and \\rreturn")},
        {QStringLiteral("\x1b[31mred\x7f\x01"), QStringLiteral("\\x1b[31mred\\x7f\\x01")},
        {QStringLiteral("next") + QChar(0x85) + QStringLiteral("line") + QChar(0x2028) + QStringLiteral("sep"),
         QStringLiteral("next\\x85line\\u2028sep")},
        {QStringLiteral("tab\tand \u00e9 stay"), QStringLiteral("tab\tand \u00e9 stay")},
    };
    QStringList expected;
    for (const Case &c: cases) {
        OvLog::instance()->log(c.text, OV_LOG_INFO);
        expected << QStringLiteral("INFO:") + c.stored;
    }
    EXPECT_EQ(texts(file()), expected);

    // The handler hands Qt's own handler the escaped text as well.
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &msg) {
        OvLog::instance()->log(QStringLiteral("previous saw ") + QString::number(msg.count(QLatin1Char('\n'))),
            OV_LOG_INFO);
    });
    ovInstallLogMessageHandler();
    qWarning("peer said\nHTTP/1.1 200 OK");
    qInstallMessageHandler(previous);
    EXPECT_EQ(texts(file()).mid(expected.size()),
        QStringList({QStringLiteral("INFO:previous saw 0"), QStringLiteral("WARNING:peer said\\nHTTP/1.1 200 OK")}));
}

TEST_F(OvLogTest, RotationMakesAVanishedFolderAgainAndSaysSoOnce)
{
    QString folder;
    QString base;
    ASSERT_NO_FATAL_FAILURE(logInAFolderThatVanishes(&folder, &base));
    OvLog *log = OvLog::instance();

    // The standard error stream goes to a file while the folder comes back.
    const QString errors = m_dir.path() + QStringLiteral("/stderr.txt");
    {
        StderrToFile redirect(errors);
        ASSERT_TRUE(redirect.isValid());
        log->log(QString(200, QLatin1Char('x')), OV_LOG_INFO); // reaches the limit: rotates
        log->log("after", OV_LOG_INFO);
        log->log(QString(200, QLatin1Char('y')), OV_LOG_INFO); // rotates again, the folder is there
    }

    EXPECT_EQ(texts(base + QStringLiteral("001.log")),
        QStringList({QStringLiteral("INFO:after"), QStringLiteral("INFO:") + QString(200, QLatin1Char('y'))}));
    const QByteArray said = readAll(errors);
    EXPECT_EQ(said.count("was missing and has been created again"), 1) << said.constData();
    EXPECT_TRUE(said.contains(QFile::encodeName(folder))) << said.constData();
}

// A rotation whose new file cannot be opened (a file stands where the folder
// was) says so once on the standard error stream; every later line tries
// again, and once the folder can be made again the log goes on, with a line
// telling how many were lost.
TEST_F(OvLogTest, RotationThatCannotOpenTheNewFileSaysSoOnceAndTriesAgain)
{
    QString folder;
    QString base;
    ASSERT_NO_FATAL_FAILURE(logInAFolderThatVanishes(&folder, &base));
    OvLog *log = OvLog::instance();
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }

    const QString errors = m_dir.path() + QStringLiteral("/stderr.txt");
    {
        StderrToFile redirect(errors);
        ASSERT_TRUE(redirect.isValid());
        log->log(QString(200, QLatin1Char('x')), OV_LOG_INFO); // reaches the limit: the rotation fails
        log->log("lost 1", OV_LOG_INFO);
        log->log("lost 2", OV_LOG_INFO);
        ASSERT_TRUE(QFile::remove(folder));
        log->log("after", OV_LOG_INFO);
    }

    EXPECT_EQ(texts(base + QStringLiteral(".log")),
        QStringList({QStringLiteral("INFO:after"),
            QStringLiteral("INFO:The log file is open again after a failed rotation; 2 line(s) were lost")}));
    const QByteArray said = readAll(errors);
    EXPECT_EQ(said.count("Could not open log file"), 1) << said.constData();
    EXPECT_TRUE(said.contains(QFile::encodeName(base + QStringLiteral(".log")))) << said.constData();
}

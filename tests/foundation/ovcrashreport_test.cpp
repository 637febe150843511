/*
 * Provokes crashes in a separate helper program and checks which report, if any, is left on disk,
 * then tests the lookup and text functions behind such reports inside the test process itself.
 * runHelper starts one child for a mode, waits for it, and reads and deletes the file named after
 * the child's process id. The tests then compare exit state and text with what the mode should
 * give. The symbol map, where one is used, has to be in place before the child starts.
 */
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "foundation/ovcrashreport.h"

namespace {

struct CrashResult
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = -1;
    bool reportExists = false;
    QByteArray report;
};

CrashResult runHelper(const char *mode)
{
    CrashResult result;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(OV_TEST_HELPER_DIR "/ovcrash_helper"), {QLatin1String(mode)});
    if (!process.waitForStarted(10000))
        return result;
    // QProcess gives the id only while the child runs and 0 afterwards, so it is taken before the
    // wait; the report's file name is built from it.
    const qint64 pid = process.processId();
    result.finished = process.waitForFinished(20000);
    result.status = process.exitStatus();
    result.exitCode = process.exitCode();
    const QString path = QStringLiteral(OV_TEST_HELPER_DIR "/ovcrash_helper_%1.except").arg(pid);
    QFile file(path);
    result.reportExists = file.exists();
    if (file.open(QIODevice::ReadOnly))
        result.report = file.readAll();
    // A later child could be given the same process id and would then seem to have written this
    // old report.
    QFile::remove(path);
    return result;
}

} // namespace

TEST(OvCrashReport, FaultsInChildProcessWriteLabelledReports)
{
    struct Case
    {
        const char *mode;
        const char *start;
        const char *contains;
    };
    const Case cases[] = {
        {"divzero", "STRUCTURED EXCEPTION\nWIN32 SYSTEM EXCEPTION. EXCEPTION_INT_DIVIDE_BY_ZERO.\nCall stack:\n",
         "ExceptionCode: 3221225620."},
        {"segv", "EXCEPTION_ACCESS_VIOLATION\nWIN32 SYSTEM EXCEPTION. EXCEPTION_ACCESS_VIOLATION.\n",
         "NumberParameters: 2. BadAddress: 0x10."},
        {"throw", "STRUCTURED EXCEPTION\nWIN32 SYSTEM EXCEPTION. Unknown exception\n", "Stack Trace:\n"},
        {"purevirtual", "PURE_VIRTUAL_CALL\nStack Trace:\n", "__cxa_pure_virtual"},
        {"deep", "EXCEPTION_ACCESS_VIOLATION\n", "No more room for trace\n"},
        {"overflow", "STRUCTURED EXCEPTION\nWIN32 SYSTEM EXCEPTION. EXCEPTION_STACK_OVERFLOW.\n", "NumberParameters: 0."},
        // The first of several threads that fault at once writes the report;
        // the others wait for it instead of ending the process first.
        {"manythreads", "STRUCTURED EXCEPTION\nWIN32 SYSTEM EXCEPTION. EXCEPTION_INT_DIVIDE_BY_ZERO.\n",
         "ExceptionCode: 3221225620."},
    };
    for (const Case &c: cases) {
        const CrashResult r = runHelper(c.mode);
        // A child that hangs past the wait stops the whole test here, since its exit values mean
        // nothing; the checks below only mark a mode as failed and go on.
        ASSERT_TRUE(r.finished) << c.mode;
        // The fault must not end the child by signal: the process is expected to exit by itself
        // with code 1.
        EXPECT_EQ(r.status, QProcess::NormalExit) << c.mode;
        EXPECT_EQ(r.exitCode, 1) << c.mode;
        EXPECT_TRUE(r.report.startsWith(c.start)) << c.mode << "\n" << r.report.constData();
        EXPECT_TRUE(r.report.contains(c.contains)) << c.mode << "\n" << r.report.constData();
    }
}

TEST(OvCrashReport, MapFileBesideProgramNamesItsFrames)
{
    // A map of the helper's own symbols, "name address" per line, at addresses
    // relative to the program's load address.
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("--defined-only"), QStringLiteral(OV_TEST_HELPER_DIR "/ovcrash_helper")});
    if (!nm.waitForFinished(20000) || nm.exitCode() != 0)
        GTEST_SKIP() << "nm is not available";
    QByteArray map;
    for (const QByteArray &line: nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // nm prints "address type name", where T and t mark global and local code symbols. A line
        // "0000000000001139 T main" goes into the map as "main 0000000000001139"; data symbols and
        // the empty last piece of the split are dropped.
        if (fields.size() == 3 && (fields[1] == "T" || fields[1] == "t"))
            map += fields[2] + ' ' + fields[0] + '\n';
    }
    const QString mapPath = QStringLiteral(OV_TEST_HELPER_DIR "/ovcrash_helper.map");
    QFile file(mapPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(map);
    file.close();

    const CrashResult r = runHelper("purevirtual");
    // Removed before the checks, so no later helper run picks up the map.
    QFile::remove(mapPath);
    EXPECT_EQ(r.exitCode, 1);
    // Without the map the program's own frames have no names (they are not exported).
    EXPECT_TRUE(r.report.contains(" ovcrash_helper main() + 0x")) << r.report.constData();
}

TEST(OvCrashReport, NothingIsReportedWithoutHandlers)
{
    const CrashResult r = runHelper("plain-divzero");
    ASSERT_TRUE(r.finished);
    // Killed by the signal (or, in sanitizer builds, ended by the sanitizer's own report).
    EXPECT_TRUE(r.status == QProcess::CrashExit || r.exitCode != 0);
    EXPECT_FALSE(r.reportExists);
}

TEST(OvCrashReport, MapFileLookupTakesGreatestAddressNotAbove)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.path() + QStringLiteral("/prog.map"));
    QFile map(QFile::decodeName(path));
    ASSERT_TRUE(map.open(QIODevice::WriteOnly));
    // The heading has no address and must be passed over, two symbols share 00402000, and the last
    // address has 16 digits where the others have 8.
    map.write(" Address         Publics by Value\n"
              " 0001:00000000       ?first@@YAXXZ           00401000 f   a.obj\n"
              " 0001:00001000       _second                 00402000 f   b.obj\n"
              " 0001:00002000       _again                  00402000 f   c.obj\n"
              " 0002:00000000       wide                    0000000140003000 f   d.obj\n");
    map.close();

    struct Case
    {
        quint64 address;
        const char *symbol;
        quint64 displacement;
    };
    // 0x00401800 lies between 00401000 and 00402000, so the lower one is chosen with displacement
    // 0x800. At 0x00402000 the first of the two symbols listed wins. 0x00400FFF is one below the
    // lowest entry and finds nothing.
    const Case cases[] = {
        {0x00401800, "?first@@YAXXZ", 0x800},
        {0x00402000, "_second", 0},
        {0x00400FFF, nullptr, 0},
        {0x140003010ull, "wide", 0x10},
    };
    for (const Case &c: cases) {
        // Starts at a value no row expects, so the 0 for _second has to be written by the call.
        quint64 displacement = 12345;
        const char *symbol = ovMapFileSymbol(c.address, path.constData(), &displacement);
        if (!c.symbol) {
            EXPECT_EQ(symbol, nullptr);
            continue;
        }
        ASSERT_NE(symbol, nullptr) << std::hex << c.address;
        EXPECT_STREQ(symbol, c.symbol);
        EXPECT_EQ(displacement, c.displacement);
    }
    EXPECT_EQ(ovMapFileSymbol(0x401000, "/no/such/file.map", nullptr), nullptr);
}

TEST(OvCrashReport, ExceptionTextsAndNames)
{
    EXPECT_STREQ(ovExceptionCodeName(0xC00000FD), "EXCEPTION_STACK_OVERFLOW.");
    EXPECT_STREQ(ovExceptionCodeName(0x12345678), "Unknown exception");

    OvExceptionInfo info;
    info.code = OV_EXCEPTION_ACCESS_VIOLATION;
    info.address = quint64(reinterpret_cast<quintptr>(&ovExceptionCodeName));
    info.numberParameters = 2;
    // For an access violation the first parameter tells the kind of access, 1 being a write, and
    // the second is the address touched.
    info.parameters[0] = 1;
    info.parameters[1] = 0x7fff00001234ull;
    const access_violation av(info, nullptr);
    EXPECT_TRUE(av.writeAccess());
    EXPECT_EQ(av.badAddress(), 0x7fff00001234ull);
    EXPECT_EQ(av.exceptionCode(), OV_EXCEPTION_ACCESS_VIOLATION);
    const std::string text = av.what();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("WIN32 SYSTEM EXCEPTION. EXCEPTION_ACCESS_VIOLATION.\nCall stack:\n at ", 0), 0u) << text;
    EXPECT_NE(text.find("ExceptionCode: 3221225477. ExceptionFlags: 0. ExceptionAddress: 0x"), std::string::npos);
    EXPECT_NE(text.find(" BadAddress: 0x7fff00001234."), std::string::npos) << text;

    info.address = 0x10;
    const win32_exception unreadable(info, nullptr);
    EXPECT_NE(std::string(unreadable.what()).find(" Invalid Address\n"), std::string::npos);

    EXPECT_NE(ovStackTrace(nullptr, nullptr).find("Stack Trace:\n"), std::string::npos);
    const std::string path = ovCrashReportPath();
    EXPECT_NE(path.find("/test_foundation_"), std::string::npos) << path;
    EXPECT_EQ(path.substr(path.size() - 7), ".except");
}

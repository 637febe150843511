// Runs tests/helpers/ovdiscovery_ns_helper under "unshare -rn": a user and
// network namespace of its own, whose links a small shell script sets up
// first, so that interfaces, ARP entries, port 80 and SSDP traffic never touch
// the machine's own network.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>

namespace {

// The directory is joined to the name at compile time, so OV_TEST_HELPER_DIR has to be a string
// literal supplied by the build.
QString helperPath()
{
    return QStringLiteral(OV_TEST_HELPER_DIR "/ovdiscovery_ns_helper");
}

// What one run left behind. A repeated key keeps just its last value in values, while lines holds
// each non-empty output line in order, so a test that counts repeats has to read lines.
struct NsRun
{
    // Stays false when unshare could not be started or ran past the time limit; exitCode means
    // something only when this is true, so the tests check both together.
    bool finished = false;
    int exitCode = -1;
    QMap<QString, QString> values;
    QStringList lines;
    QString errors;
};

// Whether this kernel lets an unprivileged user make user and network
// namespaces (or we are root); answered once.
bool namespacesAvailable()
{
    // A static initialiser runs on the first call only, so later tests reuse the answer without
    // starting another process. Running "ip link" inside also shows that the ip tool, which the
    // scripts depend on, is installed.
    static const bool available = [] {
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("ip"), QStringLiteral("link")});
        // A missing unshare program, a probe longer than 10 s, a crash and a non-zero exit all
        // count as "not available".
        return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    }();
    return available;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the test body running. The do/while makes it a single statement that
// takes a semicolon.
#define OV_REQUIRE_NAMESPACES()                                                                       \
    do {                                                                                              \
        if (!namespacesAvailable())                                                                   \
            GTEST_SKIP() << "the kernel refuses user and network namespaces (unshare -rn failed)";    \
    } while (0)

// script runs under sh with $1 the helper program; extra become $2...
NsRun runInNamespace(const QString &script, const QStringList &extra = {},
    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // With "sh -c script", the first word after the script becomes $0. "ovns" fills that place, so
    // that the helper path lands in $1 and extra starts at $2.
    QStringList arguments{QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                          QStringLiteral("ovns"), helperPath()};
    arguments << extra;
    process.start(QStringLiteral("unshare"), arguments);
    NsRun run;
    run.finished = process.waitForFinished(60000);
    if (!run.finished)
        process.kill();
    run.exitCode = process.exitCode();
    run.errors = QString::fromUtf8(process.readAllStandardError());
    // The output is read once the wait is over, and empty lines are dropped.
    for (const QString &line: QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        run.lines << line;
        const int eq = line.indexOf(QLatin1Char('='));
        // The split is at the first '=', so a value may itself contain '=', and "interfaces="
        // stores an empty value. A line without '=', or starting with it, is kept in lines only.
        if (eq > 0)
            run.values.insert(line.left(eq), line.mid(eq + 1));
    }
    return run;
}

// One interface with two addresses, so that a filter has something to choose between. Both ends of
// a veth pair must be up before v0 has a carrier. "set -e" turns a failed ip command into a failed
// run, "shift" leaves only the helper's own arguments in "$@", and "exec" makes the helper's exit
// code that of the run.
const char kTwoAddresses[] =
    "set -e\n"
    "ip link add v0 type veth peer name v1\n"
    "ip addr add 10.0.0.7/24 dev v0\n"
    "ip addr add 192.168.1.7/24 dev v0\n"
    "ip link set v0 up\n"
    "ip link set v1 up\n"
    "helper=$1; shift\n"
    "exec \"$helper\" \"$@\"\n";

} // namespace

TEST(DiscoveryNamespaceTest, InterfaceFilterFromArgumentsOrSettings)
{
    OV_REQUIRE_NAMESPACES();
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // QFile::open does not create directories, so this one must exist before the first setting is
    // written.
    QDir(config.path()).mkpath(QStringLiteral("ovtest"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // On Linux, Qt looks for user settings under XDG_CONFIG_HOME, which keeps this test away from
    // the settings in the user's home.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // Opening with Truncate wipes the setting of the case before. A null value then leaves the
    // file empty, which stands for "no setting".
    auto setSetting = [&](const QByteArray &value) {
        QFile file(config.path() + QStringLiteral("/ovtest/discovery.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (!value.isNull())
            file.write("[General]\nif=" + value + "\n");
    };

    struct Case
    {
        const char *setting; // null: none
        QStringList arguments;
        const char *interfaces;
        const char *filterWarning; // null: no warning
    };
    const QString v0 = QStringLiteral("v0:");
    const Case cases[] = {
        {nullptr, {}, "v0:10.0.0.7", nullptr},
        {nullptr, {QStringLiteral("--if=192.168.1.7")}, "v0:192.168.1.7", "QHostAddress(\"192.168.1.7\")"},
        {nullptr, {QStringLiteral("-IF=192.168.1.7")}, "v0:192.168.1.7", "QHostAddress(\"192.168.1.7\")"},
        {"10.0.0.7", {QStringLiteral("if=192.168.1.7")}, "v0:192.168.1.7", "QHostAddress(\"192.168.1.7\")"},
        {"10.0.0.7;;", {}, "v0:10.0.0.7", "(QHostAddress(\"10.0.0.7\"))"},
        {nullptr, {QStringLiteral("if=10.0.0.7;;")}, "v0:10.0.0.7",
         "(QHostAddress(\"10.0.0.7\"), QHostAddress(\"\"), QHostAddress(\"\"))"},
        {nullptr, {QStringLiteral("if=")}, "", "(QHostAddress(\"\"))"},
    };
    for (const Case &c: cases) {
        setSetting(c.setting ? QByteArray(c.setting) : QByteArray());
        const NsRun run = runInNamespace(QLatin1String(kTwoAddresses),
            QStringList{QStringLiteral("interfaces")} + c.arguments, environment);
        const QString label = c.arguments.join(QLatin1Char(' ')) + QStringLiteral(" setting ")
            + QLatin1String(c.setting ? c.setting : "-");
        ASSERT_TRUE(run.finished && run.exitCode == 0) << qPrintable(label) << qPrintable(run.errors);
        EXPECT_EQ(run.values.value(QStringLiteral("interfaces")), QLatin1String(c.interfaces)) << qPrintable(label);
        // The count is compared as well as the text, so a filter announced twice in one run would
        // fail too.
        const int warnings = run.errors.count(QStringLiteral("Using net IF filter:"));
        if (c.filterWarning) {
            EXPECT_EQ(warnings, 1) << qPrintable(label) << qPrintable(run.errors);
            // This is a substring match: rows with outer parentheses pin the whole address list,
            // the others only that the address is named.
            EXPECT_TRUE(run.errors.contains(QLatin1String(c.filterWarning))) << qPrintable(label) << qPrintable(run.errors);
        } else {
            EXPECT_EQ(warnings, 0) << qPrintable(label) << qPrintable(run.errors);
        }
    }
}

// The two addresses tell a cached answer from a fresh one: the first is still reported at 4999,
// and the second appears at exactly 5000, so the limit itself already counts as expired.
TEST(DiscoveryNamespaceTest, InterfaceCacheHolds5000Ms)
{
    OV_REQUIRE_NAMESPACES();
    const NsRun run = runInNamespace(QLatin1String(kTwoAddresses), {QStringLiteral("interface-cache")});
    ASSERT_TRUE(run.finished && run.exitCode == 0) << qPrintable(run.errors);
    EXPECT_EQ(run.values.value(QStringLiteral("at0")), QStringLiteral("v0:10.0.0.7"));
    EXPECT_EQ(run.values.value(QStringLiteral("at4999")), QStringLiteral("v0:10.0.0.7"));
    EXPECT_EQ(run.values.value(QStringLiteral("at5000")), QStringLiteral("v0:192.168.1.7"));
}

TEST(DiscoveryNamespaceTest, OnlyLoopbackGivesNoInterfaceAndTheLoopbackAddress)
{
    OV_REQUIRE_NAMESPACES();
    // A new network namespace starts with its loopback link down, so it has to be brought up
    // first.
    const NsRun run = runInNamespace(QStringLiteral("ip link set lo up && exec \"$1\" interfaces"));
    ASSERT_TRUE(run.finished && run.exitCode == 0) << qPrintable(run.errors);
    // The default "missing" separates an empty list that was printed from a line that was never
    // printed; without it both would compare equal to an empty string.
    EXPECT_EQ(run.values.value(QStringLiteral("interfaces"), QStringLiteral("missing")), QString());
    EXPECT_EQ(run.values.value(QStringLiteral("addresses")), QStringLiteral("127.0.0.1"));
}

// No host owns 10.77.0.9. The entry is added by hand as permanent, so it neither needs an answer
// from the link nor expires before the helper reads it. The address is written with colons but
// must read back with dashes.
TEST(DiscoveryNamespaceTest, AnArpEntryReadsBackAndIsRemoved)
{
    OV_REQUIRE_NAMESPACES();
    const NsRun run = runInNamespace(QStringLiteral(
        "set -e\n"
        "ip link add v0 type veth peer name v1\n"
        "ip addr add 10.77.0.1/24 dev v0\n"
        "ip link set v0 up\n"
        "ip link set v1 up\n"
        "ip neigh add 10.77.0.9 lladdr 00:11:22:33:44:55 dev v0 nud permanent\n"
        "exec \"$1\" arp\n"));
    ASSERT_TRUE(run.finished && run.exitCode == 0) << qPrintable(run.errors);
    EXPECT_EQ(run.values.value(QStringLiteral("mac")), QStringLiteral("00-11-22-33-44-55"));
    EXPECT_EQ(run.values.value(QStringLiteral("macByText")), QStringLiteral("00-11-22-33-44-55"));
    EXPECT_EQ(run.values.value(QStringLiteral("before")), QStringLiteral("1"));
    EXPECT_EQ(run.values.value(QStringLiteral("after")), QStringLiteral("0"));
}

TEST(DiscoveryNamespaceTest, ManualSearchWithPort0ChecksPort80)
{
    OV_REQUIRE_NAMESPACES();
    // Root inside the namespace may bind port 80, and a web server on the machine cannot collide
    // with it.
    const NsRun run = runInNamespace(QStringLiteral("ip link set lo up && exec \"$1\" manual-port80"));
    ASSERT_TRUE(run.finished && run.exitCode == 0) << qPrintable(run.errors);
    // Only the host answering on port 80 is asked, and its URL keeps no port.
    QStringList checked;
    // values would keep only the last "checked" line and so hide a second host that was asked; the
    // lines are collected instead. The -1 in the expected text is what QUrl::port() gives when a
    // URL has no port.
    for (const QString &line: run.lines) {
        if (line.startsWith(QStringLiteral("checked=")))
            checked << line;
    }
    EXPECT_EQ(checked, QStringList({QStringLiteral("checked=127.0.0.2:-1")}));
}

// The order of steps matters. The background shell enters its own network namespace and waits for
// v1; the outer script waits until that process's namespace link differs from its own, because
// moving v1 earlier would leave it here. Only then is v1 moved, given its address by the inner
// shell, and the searcher started. Each wait gives up after about 1000 tries of 10 ms. Only the
// network is separate, so both helpers see the same directory.
TEST(DiscoveryNamespaceTest, UpnpSearchBetweenTwoNamespaces)
{
    OV_REQUIRE_NAMESPACES();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The device gets a namespace of its own inside ours; v1 moves there.
    const NsRun run = runInNamespace(QStringLiteral(
        "set -e\n"
        "helper=$1; dir=$2\n"
        "ip link set lo up\n"
        "ip link add v0 type veth peer name v1\n"
        "ip addr add 10.77.0.1/24 dev v0\n"
        "ip link set v0 up\n"
        "unshare -n sh -c 'i=0; while ! ip link show v1 >/dev/null 2>&1; do i=$((i+1)); [ $i -gt 1000 ] && exit 3; sleep 0.01; done;"
        " ip link set lo up; ip addr add 10.77.0.2/24 dev v1; ip link set v1 up; exec \"$0\" upnp-device \"$1\"' \"$helper\" \"$dir\" &\n"
        "device=$!\n"
        "i=0\n"
        "while [ \"$(readlink /proc/$device/ns/net)\" = \"$(readlink /proc/$$/ns/net)\" ]; do\n"
        "  i=$((i+1)); [ $i -gt 1000 ] && exit 4; sleep 0.01\n"
        "done\n"
        "ip link set v1 netns $device\n"
        "set +e\n"
        "\"$helper\" upnp-searcher \"$dir\"; rc=$?\n"
        "kill $device 2>/dev/null; wait $device 2>/dev/null\n"
        "exit $rc\n"),
        {dir.path()});
    // The script switches "set -e" off before the searcher, so that a failing searcher still lets
    // the device be killed and its own exit code be passed on.
    ASSERT_TRUE(run.finished && run.exitCode == 0) << qPrintable(run.errors) << qPrintable(run.lines.join('\n'));
    EXPECT_EQ(run.values.value(QStringLiteral("phase1")), QStringLiteral("1")) << qPrintable(run.lines.join('\n'));
    // The request contains line breaks, which the one-line key=value output cannot carry, so it
    // arrives as hex.
    EXPECT_EQ(QByteArray::fromHex(run.values.value(QStringLiteral("last")).toLatin1()),
        QByteArray("M-SEARCH * HTTP/1.1\r\nHost: 10.77.0.1:1900\r\n"
                   "ST:urn:schemas-upnp-org:device:Halvern Media Server:1\r\n"
                   "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n"));
    EXPECT_EQ(run.values.value(QStringLiteral("record")),
        QStringLiteral("Fake Device|Maker|M1|SN1|http://10.77.0.2/ui|10.77.0.2|10.77.0.1"));
    // One GET each for the answer and the NOTIFY, none for the "urn:" USN.
    EXPECT_EQ(run.values.value(QStringLiteral("gets1")), QStringLiteral("1,1,0"));
    EXPECT_EQ(run.values.value(QStringLiteral("others")), QStringLiteral("0,0")) << "404 and bad XML record nothing";
    EXPECT_EQ(run.values.value(QStringLiteral("cache")), QStringLiteral("2"));
    // Still one GET at 300000 and a second at 300001: here the limit itself counts as fresh,
    // unlike the interface cache, which has expired at exactly 5000.
    EXPECT_EQ(run.values.value(QStringLiteral("gets300000")), QStringLiteral("1"));
    EXPECT_EQ(run.values.value(QStringLiteral("phase3")), QStringLiteral("1"));
    EXPECT_EQ(run.values.value(QStringLiteral("gets300001")), QStringLiteral("2"));
    EXPECT_LE(run.values.value(QStringLiteral("afterStop")).toInt(), 1);
}

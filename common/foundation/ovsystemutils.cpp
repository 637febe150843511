/*
 * Gathers small free functions for paths, volumes, text, clocks, random numbers, system errors,
 * processor features and colours. Failures come back as return values: -1, false, an empty string
 * or the caller's default. The state kept here between calls is the processor feature mask, filled
 * on first use. lastSystemErrorText reads errno, so it has to run before another call can change
 * it.
 */
#include "ovsystemutils.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/statvfs.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

QString ovCleanPath(const QString &path)
{
    QString result = QDir::cleanPath(QDir::fromNativeSeparators(path));
    // fromNativeSeparators leaves backslashes alone on Linux; paths handed to
    // us by Windows peers still use them.
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The second pass is needed because the replacement can create new segments: "a\..\b" is a
    // single name to the first pass, turns into "a/../b" and only now becomes "b".
    result = QDir::cleanPath(result);
    if (!result.isEmpty() && result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

// An empty path becomes "/", the root, so a caller that means "no path" has to test for that
// first.
QString ovSlashTerminatedPath(const QString &path)
{
    QString result = path;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!result.endsWith(QLatin1Char('/')))
        result.append(QLatin1Char('/'));
    return result;
}

bool ovRemoveDirRecursive(const QString &path)
{
    const QFileInfo root(path);
    // A link to a directory is removed itself; what it points to is not ours.
    if (root.isSymLink())
        return QFile::remove(path);
    QDir dir(path);
    if (!dir.exists())
        return true;

    // Hidden and System entries are listed too, the latter covering broken links and special
    // files; one left behind would make the final rmdir fail.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::Files | QDir::AllDirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDir::DirsFirst | QDir::Name);
    for (const QFileInfo &entry: entries) {
        bool ok;
        // isDir follows links, so a link to a directory needs the second test to be removed like a
        // file.
        if (entry.isDir() && !entry.isSymLink())
            ok = ovRemoveDirRecursive(entry.absoluteFilePath());
        else
            ok = QFile::remove(entry.absoluteFilePath());
        // The first failure stops the walk; entries already removed stay removed.
        if (!ok)
            return false;
    }
    return dir.rmdir(dir.absolutePath());
}

qint64 ovDiskFreeSpace(const QString &path)
{
    struct statvfs st;
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Block counts are in units of f_frsize, and f_bfree includes blocks reserved for privileged
    // processes.
    return qint64(st.f_bfree) * qint64(st.f_frsize);
}

qint64 ovDiskTotalSpace(const QString &path)
{
    struct statvfs st;
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.f_blocks) * qint64(st.f_frsize);
}

QString ovDefaultMediaFolder()
{
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)
                                    + QLatin1String("/Orlenta Media"));
}

QString ovBackgroundsFolder()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    const QString backgrounds = QDir::toNativeSeparators(
        pictures + QStringLiteral("/%1 Backgrounds").arg(QLatin1String("Orlenta")));
    // The subfolder is used only if it already exists; it is not created here.
    if (QDir(backgrounds).exists())
        return backgrounds;
    return pictures;
}

// Starts at 1 so that 0 has one digit; 999 goes to 99, then 9, giving 3.
int ovDigitsInNumber(quint32 n)
{
    int digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// Finds the first occurrence of the key as a plain substring, then takes the text between the next
// two quotes: key "id" in id="7" gives 7. Without a closing quote the rest of the text is
// returned.
QString ovExtractQuotedValue(const QString &text, const QString &key)
{
    const int keyPos = text.indexOf(key);
    if (keyPos < 0)
        return QString();
    const int open = text.indexOf(QLatin1Char('"'), keyPos + key.size());
    if (open < 0)
        return QString();
    const int close = text.indexOf(QLatin1Char('"'), open + 1);
    if (close < 0)
        return text.mid(open + 1);
    return text.mid(open + 1, close - open - 1);
}

QString ovValueAfterEquals(const QString &text)
{
    const int pos = text.indexOf(QLatin1Char('='));
    // A leading '=' has no name before it and counts as no match. Only the first '=' splits, so
    // "a=b=c" gives "b=c".
    if (pos <= 0)
        return QString();
    return text.mid(pos + 1);
}

// Text already wide enough is returned whole, never cut; "7" with width 3 and '0' gives "007".
QString ovLeftPadded(const QString &text, int width, char fill)
{
    const int padding = width - text.size();
    if (padding < 1)
        return text;
    return QString(padding, QLatin1Char(fill)) + text;
}

int ovCurrentTimeZoneOffset()
{
    const QDateTime local = QDateTime::currentDateTime();
    QDateTime asUtc = local;
    // Relabels the same clock reading as UTC without converting it: 15:00 local at UTC+3 is 12:00
    // UTC, and from there to 15:00 UTC is 10800 seconds.
    asUtc.setTimeSpec(Qt::UTC);
    return int(local.secsTo(asUtc));
}

quint64 usecTimer()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint64(ts.tv_sec) * 1000000ull + quint64(ts.tv_nsec) / 1000ull;
}

int ovRandomInRange(int min, int max)
{
    const qint64 r = QRandomGenerator::global()->bounded(32768);
    // r is at most 32767, so max itself is not reached: for 10 and 20 the largest r gives 10 +
    // 327670 / 32768 = 19. Equal bounds give min. The 64-bit product keeps a wide span from
    // overflowing.
    return int(min + r * (qint64(max) - qint64(min)) / 32768);
}

double ovRandomFraction()
{
    return double(QRandomGenerator::global()->bounded(32768)) / 32768.0;
}

int ovLastErrorCode()
{
    return errno;
}

namespace {

// strerror_r comes in two flavours; these overloads pick whichever the C
// library declares.
inline const char *errorTextOf(int result, const char *buffer)
{
    return result == 0 ? buffer : "";
}

inline const char *errorTextOf(const char *result, const char *)
{
    // This flavour may return a static string and leave the buffer untouched, so only the returned
    // pointer counts.
    return result ? result : "";
}

} // namespace

QString systemErrorText(int errorCode)
{
    char buffer[1024];
    std::memset(buffer, 0, sizeof(buffer));
    const char *text = errorTextOf(::strerror_r(errorCode, buffer, sizeof(buffer)), buffer);
    QString result = QString::fromLocal8Bit(text);
    // Walks back from the end and stops at the first other character, so line breaks inside the
    // message stay.
    for (int i = result.size() - 1; i >= 0; --i) {
        const QChar c = result.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            break;
        result[i] = QLatin1Char(' ');
    }
    return result;
}

QString lastSystemErrorText()
{
    return systemErrorText(ovLastErrorCode());
}

namespace {

// The index of a name is its bit number in OvCpuFeature, so both must keep the same order. The
// leading blank takes part in the environment match and separates the names when printed.
const char *const kCpuFeatureNames[] = {" mmx",    " mmxext", " mmx3dnow", " mmx3dnowext", " sse",
                                        " sse2",   " cmov",   " iwmmxt",   " neon",        " sse3",
                                        " ssse3",  " sse4.1", " sse4.2",   " avx"};
constexpr int kCpuFeatureCount = int(sizeof(kCpuFeatureNames) / sizeof(kCpuFeatureNames[0]));

// -1 means not detected yet; a real mask uses only the low 14 bits and cannot equal it.
std::atomic<int> g_cpuFeatures{-1};

} // namespace

unsigned int ovDetectCPUFeaturesUncachedForTest()
{
    unsigned int features = 0;
#if defined(__x86_64__) || defined(__i386__)
    // These four are taken as given on x86; the bits from SSE3 on are read from CPUID leaf 1 and
    // stay off if that leaf is unavailable.
    features = OV_CPU_MMX | OV_CPU_SSE | OV_CPU_SSE2 | OV_CPU_CMOV;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        if (ecx & (1u << 0))
            features |= OV_CPU_SSE3;
        if (ecx & (1u << 9))
            features |= OV_CPU_SSSE3;
        if (ecx & (1u << 19))
            features |= OV_CPU_SSE4_1;
        if (ecx & (1u << 20))
            features |= OV_CPU_SSE4_2;
        if (ecx & (1u << 28))
            features |= OV_CPU_AVX;
    }
#endif
    const QByteArray disabled = qgetenv("QT_NO_CPU_FEATURE");
    if (!disabled.isEmpty()) {
        // The added blank lets the first name match as well. Matching is by substring, so "sse2"
        // clears both SSE2 and SSE, while "ssse3" leaves SSE3 set because no blank precedes its
        // "sse3".
        const QByteArray text = ' ' + disabled;
        for (int bit = 0; bit < kCpuFeatureCount; ++bit) {
            if (text.contains(kCpuFeatureNames[bit]))
                features &= ~(1u << bit);
        }
    }
    return features;
}

// Threads arriving together may each run the detection; with an unchanged environment they store
// the same mask, so no lock is needed.
unsigned int ovDetectCPUFeatures()
{
    const int cached = g_cpuFeatures.load(std::memory_order_acquire);
    if (cached != -1)
        return unsigned(cached);
    const unsigned int features = ovDetectCPUFeaturesUncachedForTest();
    g_cpuFeatures.store(int(features), std::memory_order_release);
    return features;
}

void ovDumpCPUFeatures()
{
    const unsigned int features = ovDetectCPUFeatures();
    std::printf("Processor features: ");
    for (int bit = 0; bit < kCpuFeatureCount; ++bit) {
        if (features & (1u << bit))
            std::printf("%s", kCpuFeatureNames[bit]);
    }
    std::printf("\n");
}

QColor ovParseColor(const QString &text, const QColor &defaultValue)
{
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1String("QColor"))) {
        const int open = trimmed.indexOf(QLatin1Char('('));
        const int close = trimmed.lastIndexOf(QLatin1Char(')'));
        if (open < 0 || close < open)
            return defaultValue;
        const QStringList fields = trimmed.mid(open + 1, close - open - 1).split(QLatin1Char(','));
        // Alpha is optional: "QColor(255, 0, 0, 128)" is a half-transparent red, "QColor(255, 0,
        // 0)" an opaque one.
        if (fields.size() < 3 || fields.size() > 4)
            return defaultValue;
        int values[4] = {0, 0, 0, 255};
        for (int i = 0; i < fields.size(); ++i) {
            bool ok = false;
            values[i] = fields.at(i).trimmed().toInt(&ok);
            if (!ok)
                return defaultValue;
        }
        QColor color(values[0], values[1], values[2]);
        if (fields.size() == 4)
            color.setAlpha(values[3]);
        return color;
    }
    QColor color;
    color.setNamedColor(trimmed);
    return color.isValid() ? color : defaultValue;
}

QColor ovParseColor(const QVariant &value, const QColor &defaultValue)
{
    if (value.userType() == QMetaType::QColor)
        return value.value<QColor>();
    // A text with commas can arrive already split into a list; joining restores it, so "QColor(1",
    // "2" and "3)" become "QColor(1,2,3)".
    if (value.userType() == QMetaType::QStringList)
        return ovParseColor(value.toStringList().join(QLatin1Char(',')), defaultValue);
    return ovParseColor(value.toString(), defaultValue);
}

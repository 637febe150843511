#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QtGlobal>
#include <QtGui/QColor>

#include <cmath>

// Paths and files.

// Native separators become '/', '.' and '..' segments and doubled separators
// go, and one trailing '/' is removed (also when it is the whole path).
QString ovCleanPath(const QString &path);
QString ovSlashTerminatedPath(const QString &path);
// Removes the directory and everything below it; true when the directory no
// longer exists. Symbolic links are removed, never followed.
bool ovRemoveDirRecursive(const QString &path);
// Bytes of the volume that holds the path; -1 when the system call fails.
qint64 ovDiskFreeSpace(const QString &path);
qint64 ovDiskTotalSpace(const QString &path);
QString ovDefaultMediaFolder();
QString ovBackgroundsFolder();

// Text.

int ovDigitsInNumber(quint32 n);
QString ovExtractQuotedValue(const QString &text, const QString &key);
QString ovValueAfterEquals(const QString &text);
QString ovLeftPadded(const QString &text, int width, char fill);

// Time and numbers.

// Offset of the local time zone from UTC now, in seconds, east positive.
int ovCurrentTimeZoneOffset();
// Monotonic microseconds from an arbitrary start.
quint64 usecTimer();
// min to max - 1 when max > min.
int ovRandomInRange(int min, int max);
// From 0 up to, not including, 1.
double ovRandomFraction();

// System errors.

// The calling thread's last system error code (errno).
int ovLastErrorCode();
// The system's message for the code; trailing line breaks turned into blanks.
QString systemErrorText(int errorCode);
QString lastSystemErrorText();

// Angles and lenses; a 35 mm frame is 36 mm wide.

inline double ovDegreesToRadians(double x) { return x * M_PI / 180.0; }
inline double ovRadiansToDegrees(double x) { return x * 180.0 / M_PI; }
inline double ovFieldOfViewToFocalLength35(double x) { return 18.0 / std::tan(x / 2.0); }
inline double ovFocalLength35ToFieldOfView(double x) { return 2.0 * std::atan(18.0 / x); }

// Processor features.

enum OvCpuFeature
{
    OV_CPU_MMX = 1u << 0,
    OV_CPU_MMXEXT = 1u << 1,
    OV_CPU_MMX3DNOW = 1u << 2,
    OV_CPU_MMX3DNOWEXT = 1u << 3,
    OV_CPU_SSE = 1u << 4,
    OV_CPU_SSE2 = 1u << 5,
    OV_CPU_CMOV = 1u << 6,
    OV_CPU_IWMMXT = 1u << 7,
    OV_CPU_NEON = 1u << 8,
    OV_CPU_SSE3 = 1u << 9,
    OV_CPU_SSSE3 = 1u << 10,
    OV_CPU_SSE4_1 = 1u << 11,
    OV_CPU_SSE4_2 = 1u << 12,
    OV_CPU_AVX = 1u << 13
};

// Detected once per process; the environment variable "QT_NO_CPU_FEATURE"
// clears every feature whose name occurs in it.
extern "C" unsigned int ovDetectCPUFeatures();
void ovDumpCPUFeatures();

// Detection itself, without the cache: for tests of the environment rule.
unsigned int ovDetectCPUFeaturesUncachedForTest();

// Colours: "QColor(r, g, b[, a])" or anything Qt's colour names accept.
QColor ovParseColor(const QString &text, const QColor &defaultValue = QColor());
QColor ovParseColor(const QVariant &value, const QColor &defaultValue = QColor());

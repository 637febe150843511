#pragma once

#include <cstddef>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

// The bodies of the media parsers' fuzz targets. The libFuzzer programs
// (fuzz/) and the replay test call the same functions. A target aborts when
// a property of the parsers fails (a round trip that does not return the
// input, a rewritten unit that no longer parses).
namespace mediafuzz {

typedef int (*Target)(const quint8 *data, size_t size);

struct TargetInfo
{
    const char *name;
    Target run;
};

int unescape(const quint8 *data, size_t size);
int sps(const quint8 *data, size_t size);
int pps(const quint8 *data, size_t size);
int sei(const quint8 *data, size_t size);
int slice(const quint8 *data, size_t size);
int vc1(const quint8 *data, size_t size);
int frameType(const quint8 *data, size_t size);

// Every target, by name.
const QList<TargetInfo> &targets();
Target targetByName(const QString &name);

// Seed inputs for each target taken from an Annex B H.264 stream: pairs of
// (target name, input).
QList<QPair<QString, QByteArray>> seedsFromStream(const QByteArray &stream);
// Hand-made VC-1 and frame-type seeds.
QList<QPair<QString, QByteArray>> handMadeSeeds();

} // namespace mediafuzz

#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <memory>

class SPSUnit;

// Streams encoded at test time with the ffmpeg tool (libx264 for H.264) from
// lavfi sources, cached in the build folder by their command line, and what
// ffmpeg's own tools say about them.
namespace mediatest {

struct Stream
{
    QString name;
    QString path;
    QByteArray bytes;
};

// Encodes (or takes from the cache) a stream: the arguments go between the
// lavfi input and the output file, whose extension is ext. Fails the
// current test when ffmpeg is missing or fails.
Stream encode(const QString &name, const QString &source, const QStringList &arguments, const QString &ext = QStringLiteral("264"));

// The x264 streams the H.264 tests share (small sizes, few frames; the
// "high" one is 1920x1080).
QList<Stream> x264Streams();
Stream x264Stream(const QString &name);

// One NAL unit of an Annex B stream: the bytes behind its start code up to
// the next start code (trailing zeros of a 4-byte code excluded).
struct Unit
{
    int offset = 0; // of the first byte behind the start code
    QByteArray bytes;
    int type() const { return bytes.isEmpty() ? -1 : bytes[0] & 0x1F; }
};
QList<Unit> splitAnnexB(const QByteArray &stream);

// One syntax element of ffmpeg's trace_headers bitstream filter.
struct TraceField
{
    int position = 0; // bit position from the unit's header byte
    QString name;     // without subscripts
    QVector<int> index;
    int bits = 0;
    qint64 value = 0;
};

struct TraceUnit
{
    QString kind; // "Sequence Parameter Set", "Slice Header", ...
    QList<TraceField> fields;
    const TraceField *find(const QString &name, int index0 = -1) const;
    qint64 value(const QString &name, qint64 fallback = -1) const;
};

// The units of every packet, in stream order (extra data left out).
QList<TraceUnit> traceHeaders(const QString &path);

// ffprobe's JSON for the file: its streams, and with withFrames its packets
// and decoded frames too (listed together under "packets_and_frames").
QJsonObject probe(const QString &path, bool withFrames = false);

// The first sequence parameter set of a stream, parsed.
std::unique_ptr<SPSUnit> firstSps(const Stream &stream);

// Writes bytes to a file in the cache folder and returns its path.
QString writeCacheFile(const QString &name, const QByteArray &bytes);

} // namespace mediatest

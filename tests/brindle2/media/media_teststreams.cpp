#include "media_teststreams.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>

#include <gtest/gtest.h>

#include "media/nalunit.h"

namespace mediatest {

namespace {

QString cacheDir()
{
    const QString dir = QDir::current().absoluteFilePath(QStringLiteral("brindle2-media-streams"));
    QDir().mkpath(dir);
    return dir;
}

// Runs a tool with a bound on its run time; the combined output on success.
bool run(const QString &program, const QStringList &arguments, QByteArray *out, QByteArray *err)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return false;
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    if (out)
        *out = process.readAllStandardOutput();
    if (err)
        *err = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

Stream encode(const QString &name, const QString &source, const QStringList &arguments, const QString &ext)
{
    QStringList args;
    args << QStringLiteral("-hide_banner") << QStringLiteral("-nostdin") << QStringLiteral("-loglevel")
         << QStringLiteral("error") << QStringLiteral("-y") << QStringLiteral("-f") << QStringLiteral("lavfi")
         << QStringLiteral("-i") << source << arguments;
    const QByteArray key = QCryptographicHash::hash(args.join(QLatin1Char('\x1f')).toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    Stream stream;
    stream.name = name;
    stream.path = cacheDir() + QLatin1Char('/') + name + QLatin1Char('-') + QString::fromLatin1(key) + QLatin1Char('.') + ext;
    if (!QFile::exists(stream.path)) {
        // Parallel test programs may encode the same stream: each writes its
        // own file and the rename makes one of them the cached copy.
        const QString partial = stream.path + QStringLiteral(".part") + QString::number(QCoreApplication::applicationPid());
        QByteArray err;
        const bool ok = run(QStringLiteral("ffmpeg"), QStringList(args) << QStringLiteral("-f") << (ext == QLatin1String("264") ? QStringLiteral("h264") : ext == QLatin1String("m2v") ? QStringLiteral("mpeg2video") : ext == QLatin1String("m4v") ? QStringLiteral("m4v") : QStringLiteral("mp4")) << partial, nullptr, &err);
        EXPECT_TRUE(ok) << "ffmpeg failed for " << name.toStdString() << ": " << err.toStdString();
        if (!ok) {
            QFile::remove(partial);
            return stream;
        }
        if (!QFile::rename(partial, stream.path))
            QFile::remove(partial);
    }
    stream.bytes = readFile(stream.path);
    EXPECT_FALSE(stream.bytes.isEmpty()) << name.toStdString();
    return stream;
}

QList<Stream> x264Streams()
{
    static QMutex mutex;
    static QList<Stream> streams;
    QMutexLocker lock(&mutex);
    if (!streams.isEmpty())
        return streams;
    const QString x264 = QStringLiteral("libx264");
    auto src = [](const QString &size, const QString &extra = QString()) -> QString {
        return QStringLiteral("testsrc2=size=%1:rate=25").arg(size) + extra;
    };
    auto h264 = [&](const QStringList &extra) {
        return QStringList() << QStringLiteral("-c:v") << x264 << QStringLiteral("-preset") << QStringLiteral("ultrafast") << extra;
    };
    const QString frames = QStringLiteral("-frames:v");
    streams << encode(QStringLiteral("baseline"), src(QStringLiteral("320x240")),
                      h264({frames, QStringLiteral("6"), QStringLiteral("-profile:v"), QStringLiteral("baseline")}));
    streams << encode(QStringLiteral("high"), src(QStringLiteral("1920x1080")),
                      h264({frames, QStringLiteral("8"), QStringLiteral("-profile:v"), QStringLiteral("high"), QStringLiteral("-x264-params"),
                            QStringLiteral("bframes=3:b-pyramid=none:b-adapt=0:weightp=2:cqm=jvt:8x8dct=1:cabac=1:ref=3:keyint=4:chroma-qp-offset=2")}));
    streams << encode(QStringLiteral("slices"), src(QStringLiteral("640x360")),
                      h264({frames, QStringLiteral("4"), QStringLiteral("-x264-params"), QStringLiteral("slices=4:bframes=1")}));
    streams << encode(QStringLiteral("hrd"), src(QStringLiteral("320x240")),
                      h264({frames, QStringLiteral("6"), QStringLiteral("-x264-params"),
                            QStringLiteral("nal-hrd=vbr:vbv-maxrate=600:vbv-bufsize=600:bframes=1:pic-struct=1:cabac=1")}));
    streams << encode(QStringLiteral("tff"), src(QStringLiteral("720x576")),
                      h264({frames, QStringLiteral("4"), QStringLiteral("-x264-params"), QStringLiteral("tff=1:cabac=1")}));
    streams << encode(QStringLiteral("crop"), src(QStringLiteral("1366x766")), h264({frames, QStringLiteral("2")}));
    streams << encode(QStringLiteral("sar12-11"), src(QStringLiteral("720x576"), QStringLiteral(",setsar=12/11")), h264({frames, QStringLiteral("2")}));
    streams << encode(QStringLiteral("sar7-5"), src(QStringLiteral("720x576"), QStringLiteral(",setsar=7/5")), h264({frames, QStringLiteral("2")}));
    streams << encode(QStringLiteral("yuv422"), src(QStringLiteral("320x238")),
                      h264({frames, QStringLiteral("3"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv422p"), QStringLiteral("-profile:v"), QStringLiteral("high422")}));
    streams << encode(QStringLiteral("yuv444"), src(QStringLiteral("320x240")),
                      h264({frames, QStringLiteral("3"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv444p"), QStringLiteral("-profile:v"), QStringLiteral("high444"),
                            QStringLiteral("-x264-params"), QStringLiteral("cqm=jvt:8x8dct=1")}));
    streams << encode(QStringLiteral("gray"), src(QStringLiteral("318x238")),
                      h264({frames, QStringLiteral("3"), QStringLiteral("-pix_fmt"), QStringLiteral("gray")}));
    return streams;
}

Stream x264Stream(const QString &name)
{
    for (const Stream &s: x264Streams()) {
        if (s.name == name)
            return s;
    }
    ADD_FAILURE() << "no stream " << name.toStdString();
    return Stream();
}

QList<Unit> splitAnnexB(const QByteArray &stream)
{
    QList<Unit> units;
    const quint8 *begin = reinterpret_cast<const quint8 *>(stream.constData());
    const quint8 *end = begin + stream.size();
    const quint8 *unit = NALUnit::findNextNAL(begin, end);
    while (unit < end) {
        const quint8 *next = NALUnit::findNALWithStartCode(unit, end, true);
        Unit u;
        u.offset = int(unit - begin);
        u.bytes = QByteArray(reinterpret_cast<const char *>(unit), int(next - unit));
        units << u;
        unit = next == end ? end : NALUnit::findNextNAL(next, end);
    }
    return units;
}

const TraceField *TraceUnit::find(const QString &name, int index0) const
{
    for (const TraceField &f: fields) {
        if (f.name == name && (index0 < 0 || (!f.index.isEmpty() && f.index[0] == index0)))
            return &f;
    }
    return nullptr;
}

qint64 TraceUnit::value(const QString &name, qint64 fallback) const
{
    const TraceField *f = find(name);
    return f ? f->value : fallback;
}

QList<TraceUnit> traceHeaders(const QString &path)
{
    static QMutex mutex;
    static QMap<QString, QList<TraceUnit>> cache;
    QMutexLocker lock(&mutex);
    if (cache.contains(path))
        return cache.value(path);
    QByteArray err;
    const bool ok = run(QStringLiteral("ffmpeg"),
                        {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-nostats"), QStringLiteral("-i"), path,
                         QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-bsf:v"), QStringLiteral("trace_headers"),
                         QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")},
                        nullptr, &err);
    EXPECT_TRUE(ok) << "trace_headers failed for " << path.toStdString();
    static const QRegularExpression prefix(QStringLiteral("\\[trace_headers @ [0-9a-fx]+\\] (.*)$"));
    static const QRegularExpression element(QStringLiteral("^(\\d+)\\s+([A-Za-z0-9_]+)((?:\\[\\d+\\])*)\\s+([01]+)\\s+=\\s+(-?\\d+)$"));
    static const QRegularExpression subscript(QStringLiteral("\\[(\\d+)\\]"));
    static const QStringList unitKinds = {QStringLiteral("Sequence Parameter Set"), QStringLiteral("Picture Parameter Set"),
                                          QStringLiteral("Supplemental Enhancement Information"), QStringLiteral("Slice Header"),
                                          QStringLiteral("Access Unit Delimiter")};
    QList<TraceUnit> units;
    bool inPackets = false;
    for (const QByteArray &raw: err.split('\n')) {
        const QRegularExpressionMatch m = prefix.match(QString::fromUtf8(raw).trimmed());
        if (!m.hasMatch())
            continue;
        const QString text = m.captured(1).trimmed();
        if (text.startsWith(QLatin1String("Packet:"))) {
            inPackets = true;
            continue;
        }
        if (!inPackets)
            continue;
        if (unitKinds.contains(text)) {
            TraceUnit unit;
            unit.kind = text;
            units << unit;
            continue;
        }
        const QRegularExpressionMatch e = element.match(text);
        if (!e.hasMatch() || units.isEmpty())
            continue;
        TraceField field;
        field.position = e.captured(1).toInt();
        field.name = e.captured(2);
        auto it = subscript.globalMatch(e.captured(3));
        while (it.hasNext())
            field.index << it.next().captured(1).toInt();
        field.bits = e.captured(4).size();
        field.value = e.captured(5).toLongLong();
        units.last().fields << field;
    }
    cache.insert(path, units);
    return units;
}

QJsonObject probe(const QString &path)
{
    QByteArray out;
    QByteArray err;
    const bool ok = run(QStringLiteral("ffprobe"),
                        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams"), QStringLiteral("-show_frames"),
                         QStringLiteral("-show_packets"), QStringLiteral("-of"), QStringLiteral("json"), path},
                        &out, &err);
    EXPECT_TRUE(ok) << "ffprobe failed for " << path.toStdString() << ": " << err.toStdString();
    return QJsonDocument::fromJson(out).object();
}

QString writeCacheFile(const QString &name, const QByteArray &bytes)
{
    const QString path = cacheDir() + QLatin1Char('/') + name + QLatin1Char('-') + QString::number(QCoreApplication::applicationPid());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    return path;
}

} // namespace mediatest

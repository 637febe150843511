/*
 * Makes small test streams with the ffmpeg tool, keeps them in a cache folder that several test
 * processes share, and turns stream bytes or tool output into plain structures that parser tests
 * can compare against. x264Stream looks up a spec and hands it to encode, which finds or creates
 * the file; splitAnnexB and firstSps then work on the loaded bytes, while traceHeaders and probe
 * run ffmpeg's tools on a path. x264Stream and traceHeaders each remember their results for the
 * life of the process, behind a mutex of their own. Errors are reported as non-fatal test
 * failures, so callers still get a value back, possibly an empty one.
 */
#include "media_teststreams.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QLockFile>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include "media/nalunit.h"
#include "media/spsunit.h"

namespace mediatest {

namespace {

QString cacheDir()
{
    // mkpath also succeeds when the folder is already there, so each caller can ask for the path
    // without any set-up step.
    const QString dir = QStringLiteral(OV_MEDIA_STREAM_CACHE_DIR);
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
    // Gives the tool end-of-file on its standard input, so a tool that reads it cannot sit waiting
    // until the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        // The second wait lets the killed child end before the QProcess object is destroyed. On
        // this path, as when the start fails, out and err stay untouched.
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    // The two channels are kept apart and are filled whatever the exit code was, so a caller can
    // show the error text of a failed run.
    if (out)
        *out = process.readAllStandardOutput();
    if (err)
        *err = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The output format for a file extension (the partial file has none).
QString muxerFor(const QString &ext)
{
    if (ext == QLatin1String("264"))
        return QStringLiteral("h264");
    if (ext == QLatin1String("m2v"))
        return QStringLiteral("mpeg2video");
    if (ext == QLatin1String("m4v"))
        return QStringLiteral("m4v");
    // Any other extension is passed on unchanged, so it has to be a format name that ffmpeg's -f
    // option accepts.
    return ext;
}

QByteArray readFile(const QString &path)
{
    // A file that cannot be opened and a file without content both give an empty array; encode
    // reports either one as a test failure.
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
    // The cache key is the first 16 hex digits of a SHA-1 over the arguments. The 0x1f separator
    // keeps argument borders in the hash, so "a b" and "a", "b" get different keys. The output
    // name is added later and stays out of the key, because it holds the process id and would make
    // each run miss the cache.
    const QByteArray key = QCryptographicHash::hash(args.join(QLatin1Char('\x1f')).toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    Stream stream;
    stream.name = name;
    stream.path = cacheDir() + QLatin1Char('/') + name + QLatin1Char('-') + QString::fromLatin1(key) + QLatin1Char('.') + ext;
    // Test programs run in parallel: one encodes a stream while the others
    // wait for it (the lock of a dead holder is taken over).
    QLockFile lock(stream.path + QStringLiteral(".lock"));
    // Zero switches off expiry by age, so an encode that takes longer than QLockFile's default of
    // 30 seconds does not lose its lock to a waiting process.
    lock.setStaleLockTime(0);
    // The wait is longer than the 120 seconds run allows a tool. A timeout does not stop the
    // function: it goes on without the lock, and the process id in the partial name still keeps
    // two writers apart.
    EXPECT_TRUE(lock.tryLock(300000)) << "waiting for " << name.toStdString();
    // Tested only after the wait for the lock, so a process that waited finds the file the first
    // one made and does not encode again.
    if (!QFile::exists(stream.path)) {
        // The encoder writes under a temporary name and the result is renamed when complete, so an
        // interrupted encode never leaves a half-written file under stream.path.
        const QString partial = stream.path + QStringLiteral(".part") + QString::number(QCoreApplication::applicationPid());
        QByteArray err;
        // The format has to be named because the partial file ends in a process id, from which
        // ffmpeg cannot tell the container.
        const bool ok = run(QStringLiteral("ffmpeg"), QStringList(args) << QStringLiteral("-f") << muxerFor(ext) << partial, nullptr, &err);
        EXPECT_TRUE(ok) << "ffmpeg failed for " << name.toStdString() << ": " << err.toStdString();
        if (!ok) {
            QFile::remove(partial);
            // The stream returned here has its name and path set but no bytes.
            return stream;
        }
        // QFile::rename does not replace an existing file. If the target has appeared meanwhile,
        // that one is kept and the partial file is dropped.
        if (!QFile::rename(partial, stream.path))
            QFile::remove(partial);
    }
    stream.bytes = readFile(stream.path);
    EXPECT_FALSE(stream.bytes.isEmpty()) << name.toStdString();
    return stream;
}

namespace {

// One row of the stream table: name is both the lookup key and the start of the cache file name,
// source is the lavfi input, and arguments follow that input on the command line.
struct StreamSpec
{
    const char *name;
    const char *source;
    QStringList arguments;
};

// Small sizes and few frames, except the 1920x1080 "high" stream.
const QList<StreamSpec> &x264Specs()
{
    static const QList<StreamSpec> specs = [] {
        // This shared prefix ends with -frames:v, so the list appended to it must begin with the
        // frame count, as "6" does for "baseline".
        const QStringList x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-frames:v"};
        return QList<StreamSpec>{
            {"baseline", "testsrc2=size=320x240:rate=25", x264 + QStringList{"6", "-profile:v", "baseline"}},
            {"high", "testsrc2=size=1920x1080:rate=25",
             x264 + QStringList{"8", "-profile:v", "high", "-x264-params",
                                "bframes=3:b-pyramid=none:b-adapt=0:weightp=2:cqm=jvt:8x8dct=1:cabac=1:ref=3:keyint=4:chroma-qp-offset=2"}},
            {"slices", "testsrc2=size=640x360:rate=25", x264 + QStringList{"4", "-x264-params", "slices=4:bframes=1"}},
            {"hrd", "testsrc2=size=320x240:rate=25",
             x264 + QStringList{"6", "-x264-params", "nal-hrd=vbr:vbv-maxrate=600:vbv-bufsize=600:bframes=1:pic-struct=1:cabac=1"}},
            {"tff", "testsrc2=size=720x576:rate=25", x264 + QStringList{"4", "-x264-params", "tff=1:cabac=1"}},
            {"crop", "testsrc2=size=1366x766:rate=25", x264 + QStringList{"2"}},
            {"sar12-11", "testsrc2=size=720x576:rate=25,setsar=12/11", x264 + QStringList{"2"}},
            {"sar7-5", "testsrc2=size=720x576:rate=25,setsar=7/5", x264 + QStringList{"2"}},
            {"yuv422", "testsrc2=size=320x238:rate=25", x264 + QStringList{"3", "-pix_fmt", "yuv422p", "-profile:v", "high422"}},
            {"yuv444", "testsrc2=size=320x240:rate=25",
             x264 + QStringList{"3", "-pix_fmt", "yuv444p", "-profile:v", "high444", "-x264-params", "cqm=jvt:8x8dct=1"}},
            {"gray", "testsrc2=size=318x238:rate=25", x264 + QStringList{"3", "-pix_fmt", "gray"}},
        };
    }();
    return specs;
}

} // namespace

QList<Stream> x264Streams()
{
    // Keeps the order of the spec table. Going through x264Stream means that streams already
    // loaded are not read again.
    QList<Stream> streams;
    for (const StreamSpec &spec: x264Specs())
        streams << x264Stream(QString::fromLatin1(spec.name));
    return streams;
}

Stream x264Stream(const QString &name)
{
    static QMutex mutex;
    static QMap<QString, Stream> streams;
    // Held during the encode as well, so a second thread asking for the same name waits and then
    // takes the stored stream.
    QMutexLocker lock(&mutex);
    if (streams.contains(name))
        return streams.value(name);
    for (const StreamSpec &spec: x264Specs()) {
        if (name == QLatin1String(spec.name)) {
            const Stream stream = encode(name, QString::fromLatin1(spec.source), spec.arguments);
            // A failed encode is stored too. Later requests get the same empty stream without
            // running ffmpeg again.
            streams.insert(name, stream);
            return stream;
        }
    }
    ADD_FAILURE() << "no stream " << name.toStdString();
    return Stream();
}

QList<Unit> splitAnnexB(const QByteArray &stream)
{
    QList<Unit> units;
    const quint8 *begin = reinterpret_cast<const quint8 *>(stream.constData());
    const quint8 *end = begin + stream.size();
    // Bytes before the first start code are skipped, and input without a start code gives an empty
    // list. For 00 00 00 01 67 42 00 00 01 68 the first unit starts at offset 4 and the next code
    // is found at 6, so it holds 67 42; the second unit starts at 9 and holds 68.
    const quint8 *unit = NALUnit::findNextNAL(begin, end);
    while (unit < end) {
        // With true, the extra zero of a four-byte start code counts as part of the code and not
        // as the last byte of this unit.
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
    // Returns the first match in stream order. A negative index0 accepts any subscript, otherwise
    // only the first subscript is compared, so index0 1 matches both [1] and [1][0]. The pointer
    // goes into fields and is valid only while that list stays unchanged.
    for (const TraceField &f: fields) {
        if (f.name == name && (index0 < 0 || (!f.index.isEmpty() && f.index[0] == index0)))
            return &f;
    }
    return nullptr;
}

qint64 TraceUnit::value(const QString &name, qint64 fallback) const
{
    // A field that really holds the fallback value looks the same as a missing one; use find where
    // that matters.
    const TraceField *f = find(name);
    return f ? f->value : fallback;
}

QList<TraceUnit> traceHeaders(const QString &path)
{
    static QMutex mutex;
    static QMap<QString, QList<TraceUnit>> cache;
    QMutexLocker lock(&mutex);
    // The path alone is the key, so a file rewritten under the same path within one process still
    // gives the first result.
    if (cache.contains(path))
        return cache.value(path);
    QByteArray err;
    // The packets are copied without decoding and the output is discarded; what counts is the
    // filter's log on the error channel. It is written at info level, so the log level must not be
    // lowered here as encode does.
    const bool ok = run(QStringLiteral("ffmpeg"),
                        {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-nostats"), QStringLiteral("-i"), path,
                         QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-bsf:v"), QStringLiteral("trace_headers"),
                         QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")},
                        nullptr, &err);
    EXPECT_TRUE(ok) << "trace_headers failed for " << path.toStdString();
    static const QRegularExpression prefix(QStringLiteral("\\[trace_headers @ [0-9a-fx]+\\] (.*)$"));
    // Splits a line such as "40 name[2][0] 011 = 2" into position 40, the name, the subscripts 2
    // and 0, the bit string 011 and the value 2.
    static const QRegularExpression element(QStringLiteral("^(\\d+)\\s+([A-Za-z0-9_]+)((?:\\[\\d+\\])*)\\s+([01]+)\\s+=\\s+(-?\\d+)$"));
    static const QRegularExpression subscript(QStringLiteral("\\[(\\d+)\\]"));
    static const QStringList unitKinds = {QStringLiteral("Sequence Parameter Set"), QStringLiteral("Picture Parameter Set"),
                                          QStringLiteral("Supplemental Enhancement Information"), QStringLiteral("Slice Header"),
                                          QStringLiteral("Access Unit Delimiter")};
    QList<TraceUnit> units;
    // Lines before the first "Packet:" line are ignored, which keeps headers traced from the extra
    // data from being listed as well.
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
        // The text must equal an entry of unitKinds to open a new unit; the elements that follow
        // are added to the unit opened last.
        if (unitKinds.contains(text)) {
            TraceUnit unit;
            unit.kind = text;
            units << unit;
            continue;
        }
        const QRegularExpressionMatch e = element.match(text);
        // An element before the first heading has no unit to go to, and units.last() must not be
        // called on an empty list.
        if (!e.hasMatch() || units.isEmpty())
            continue;
        TraceField field;
        field.position = e.captured(1).toInt();
        field.name = e.captured(2);
        auto it = subscript.globalMatch(e.captured(3));
        while (it.hasNext())
            field.index << it.next().captured(1).toInt();
        // The length of the printed bit string is the coded size of the element, 3 for 011.
        field.bits = e.captured(4).size();
        field.value = e.captured(5).toLongLong();
        units.last().fields << field;
    }
    cache.insert(path, units);
    return units;
}

QJsonObject probe(const QString &path, bool withFrames)
{
    QByteArray out;
    QByteArray err;
    QStringList args = {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams")};
    if (withFrames)
        args << QStringLiteral("-show_frames") << QStringLiteral("-show_packets");
    args << QStringLiteral("-of") << QStringLiteral("json") << path;
    const bool ok = run(QStringLiteral("ffprobe"), args, &out, &err);
    EXPECT_TRUE(ok) << "ffprobe failed for " << path.toStdString() << ": " << err.toStdString();
    // Output that is not valid JSON gives an empty object, so after a failed run the caller finds
    // no keys.
    return QJsonDocument::fromJson(out).object();
}

std::unique_ptr<SPSUnit> firstSps(const Stream &stream)
{
    for (const Unit &unit: splitAnnexB(stream.bytes)) {
        if (unit.type() == nuSPS) {
            auto sps = std::make_unique<SPSUnit>();
            const quint8 *begin = reinterpret_cast<const quint8 *>(unit.bytes.constData());
            // deserialize takes no input of its own and works on what decodeBuffer stored, so this
            // order is fixed.
            sps->decodeBuffer(begin, begin + unit.bytes.size());
            EXPECT_EQ(sps->deserialize(), 0) << stream.name.toStdString();
            return sps;
        }
    }
    ADD_FAILURE() << "no SPS in " << stream.name.toStdString();
    // The result is never null: without an SPS the caller gets a default one, and after a failed
    // parse the object as far as it was filled, each with a recorded test failure.
    return std::make_unique<SPSUnit>();
}

QString writeCacheFile(const QString &name, const QByteArray &bytes)
{
    // The process id keeps parallel test programs apart. A second call with the same name in one
    // process overwrites the first file.
    const QString path = cacheDir() + QLatin1Char('/') + name + QLatin1Char('-') + QString::number(QCoreApplication::applicationPid());
    // The destructor flushes and closes the file before the caller can use the returned path.
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    return path;
}

} // namespace mediatest

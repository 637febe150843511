// A host program of the decoder plug-in, driven by the plug-in tests: it
// loads a plug-in with QPluginLoader the way an outside host does and hands
// it its log. brindle2_plugin_host <plug-in path> <log base name>
//
// Reads one command per line from stdin and answers one line on stdout
// ("ready" first):
//   load                       "load 1 <class name>" or "load 0 <error>"
//   casts                      "casts <qobject_cast> <metacast class> <metacast interface> <dynamic_cast>", each 0 or 1
//   instance                   "instance <same twice> <same as the loader's>"
//   renew                      deletes the instance, takes a new one: "renew <old gone> <class name>"
//   log                        initializeLog with the host's log: "log"
//   version | codecs | init | hw | supported   the plug-in's answer
//   control <text>             the test plug-in's control function: "control <n>" or "control none"
//   stream <file>              frames for create and decode: "stream <count>"
//   create <codec> <count>     create over the first frame: "decoder <id> <decoder info>" or "null"
//   factory <plug-in folder>   the decoder factory over the plug-in manager: as create
//   decode <id> <from> <to> [<picture file>]
//                              "decoded" and one token per frame: the memory type after the call
//                              and '-' (no picture), 'h' (a surface) or 's' (a picture, appended
//                              to the file)
//   drain <id> [<picture file>]   null frames until none gives a picture: "drained <pictures>"
//   speed <id> <speed>         "speed"
//   info <id>                  "info <decoder info>": memory type, caps, pixel format, hardware flag
//   drop <id>                  deletes the decoder: "dropped"
//   quit                       exits (so does the end of stdin)
// Frame files hold QDataStream records (flags qint32, time stamp qint64,
// bytes QByteArray); picture files records of width, height, format, pts and
// per plane its line size and rows of bytes.
#include <QtCore/QCoreApplication>
#include <QtCore/QDataStream>
#include <QtCore/QFile>
#include <QtCore/QLibrary>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "decoders/ovabstractvideodecoder.h"
#include "decoders/pluginmanager.h"
#include "decoders/videodecoderfactory.h"
#include "foundation/ovlog.h"
#include "media/ovcodecids.h"
#include "media/ovdecodedframe.h"
#include "resource/ovabstractmediadata.h"
#include "stree/resources.h"

namespace {

typedef QObject *(*PluginInstance)();
typedef int (*TestControl)(const char *command);

void reply(const QString &line)
{
    std::cout << line.toStdString() << std::endl;
}

QString bit(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

QList<OvConstCompressedVideoDataPtr> readFrames(const QString &path)
{
    QList<OvConstCompressedVideoDataPtr> frames;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return frames;
    QDataStream in(&file);
    while (!in.atEnd()) {
        qint32 flags = 0;
        qint64 timestamp = 0;
        QByteArray bytes;
        in >> flags >> timestamp >> bytes;
        if (in.status() != QDataStream::Ok)
            break;
        OvCompressedVideoDataPtr frame(new OvCompressedVideoData(32, unsigned(bytes.size())));
        frame->data.write(bytes);
        frame->compressionType = 28;
        frame->flags = flags;
        frame->timestamp = timestamp;
        frames << frame;
    }
    return frames;
}

void appendPicture(const QString &path, const OvDecodedFrame &frame)
{
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QDataStream out(&file);
    out << qint32(frame.width) << qint32(frame.height) << qint32(frame.format) << qint64(frame.pts);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(ovPixelFormatToAv(frame.format));
    for (int p = 0; p < OvDecodedFrame::kPlaneCount; ++p) {
        const int rows = !frame.data[p] || !descriptor ? 0
            : p == 0                                   ? frame.height
                                                       : AV_CEIL_RSHIFT(frame.height, int(descriptor->log2_chroma_h));
        out << qint32(frame.linesize[p])
            << QByteArray(reinterpret_cast<const char *>(frame.data[p]), rows * frame.linesize[p]);
    }
}

QString decoderInfo(const OvAbstractVideoDecoder &decoder)
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(decoder.targetMemoryType())
        .arg(decoder.getDecoderCaps())
        .arg(decoder.getPixelFormat())
        .arg(bit(decoder.isHardwareAccelerationEnabled()));
}

class Host
{
public:
    explicit Host(const QString &pluginPath): m_pluginPath(pluginPath), m_loader(pluginPath) {}
    ~Host()
    {
        // Decoders go before the plug-in that made them, and the plug-in
        // (with its watcher's thread) before the library's statics.
        m_decoders.clear();
        delete m_root.data();
    }

    QString run(const QStringList &words);

private:
    OvAbstractVideoDecoderPlugin *plugin() const { return qobject_cast<OvAbstractVideoDecoderPlugin *>(m_root.data()); }
    QString added(OvAbstractVideoDecoder *decoder);
    OvAbstractVideoDecoder *decoder(const QString &id) const;
    QString decode(OvAbstractVideoDecoder *decoder, int from, int to, const QString &pictures);
    QString drain(OvAbstractVideoDecoder *decoder, const QString &pictures);

    const QString m_pluginPath;
    QPluginLoader m_loader;
    QPointer<QObject> m_root;
    QList<OvConstCompressedVideoDataPtr> m_frames;
    std::map<int, std::unique_ptr<OvAbstractVideoDecoder>> m_decoders;
    int m_nextId = 1;
};

QString Host::added(OvAbstractVideoDecoder *decoder)
{
    if (!decoder)
        return QStringLiteral("null");
    const int id = m_nextId++;
    m_decoders[id].reset(decoder);
    return QStringLiteral("decoder %1 %2").arg(id).arg(decoderInfo(*decoder));
}

OvAbstractVideoDecoder *Host::decoder(const QString &id) const
{
    const auto it = m_decoders.find(id.toInt());
    return it == m_decoders.end() ? nullptr : it->second.get();
}

QString Host::decode(OvAbstractVideoDecoder *decoder, int from, int to, const QString &pictures)
{
    QString answer = QStringLiteral("decoded");
    for (int i = qMax(0, from); i < qMin(to, m_frames.size()); ++i) {
        OvDecodedFramePtr out(new OvDecodedFrame());
        const bool produced = decoder->decode(m_frames[i], &out);
        QChar kind = QLatin1Char('-');
        if (produced && out->pictureData) {
            kind = QLatin1Char('h');
        } else if (produced) {
            kind = QLatin1Char('s');
            appendPicture(pictures, *out);
        }
        answer += QStringLiteral(" %1%2").arg(decoder->targetMemoryType()).arg(kind);
    }
    return answer;
}

QString Host::drain(OvAbstractVideoDecoder *decoder, const QString &pictures)
{
    int count = 0;
    for (int i = 0; i < 64; ++i) {
        OvDecodedFramePtr out(new OvDecodedFrame());
        if (!decoder->decode(OvConstCompressedVideoDataPtr(), &out))
            break;
        if (!out->pictureData)
            appendPicture(pictures, *out);
        ++count;
    }
    return QStringLiteral("drained %1").arg(count);
}

QString Host::run(const QStringList &words)
{
    const QString &command = words.first();
    const QString arg1 = words.value(1);
    if (command == QLatin1String("load")) {
        if (!m_loader.load())
            return QStringLiteral("load 0 ") + m_loader.errorString();
        m_root = m_loader.instance();
        return QStringLiteral("load %1 %2").arg(bit(m_root)).arg(QLatin1String(m_root ? m_root->metaObject()->className() : ""));
    }
    if (command == QLatin1String("control")) {
        auto control = reinterpret_cast<TestControl>(QLibrary(m_pluginPath).resolve("brindle2TestControl"));
        if (!control)
            return QStringLiteral("control none");
        return QStringLiteral("control %1").arg(control(words.mid(1).join(QLatin1Char(' ')).toUtf8().constData()));
    }
    if (command == QLatin1String("stream")) {
        m_frames = readFrames(arg1);
        return QStringLiteral("stream %1").arg(m_frames.size());
    }
    if (command == QLatin1String("factory")) {
        PluginManager::instance(arg1)->loadPlugins(PluginManager::QtPlugin);
        return added(VideoDecoderFactory::createVideoDecoder(m_frames.value(0), true, nullptr, true));
    }
    if (OvAbstractVideoDecoder *target = decoder(arg1)) {
        if (command == QLatin1String("decode"))
            return decode(target, words.value(2).toInt(), words.value(3).toInt(), words.value(4));
        if (command == QLatin1String("drain"))
            return drain(target, words.value(2));
        if (command == QLatin1String("speed")) {
            target->setSpeed(words.value(2).toFloat());
            return QStringLiteral("speed");
        }
        if (command == QLatin1String("info"))
            return QStringLiteral("info ") + decoderInfo(*target);
        if (command == QLatin1String("drop")) {
            m_decoders.erase(arg1.toInt());
            return QStringLiteral("dropped");
        }
    }

    OvAbstractVideoDecoderPlugin *decoderPlugin = plugin();
    if (!decoderPlugin)
        return QStringLiteral("no plugin");
    if (command == QLatin1String("casts")) {
        auto *client = dynamic_cast<OvAbstractClientPlugin *>(m_root.data());
        return QStringLiteral("casts %1 %2 %3 %4")
            .arg(bit(decoderPlugin))
            .arg(bit(m_root->qt_metacast("BrindlePlugin") == m_root.data()))
            .arg(bit(m_root->qt_metacast("OvAbstractVideoDecoderPlugin") == decoderPlugin))
            .arg(bit(client && client == static_cast<OvAbstractClientPlugin *>(decoderPlugin)));
    }
    if (command == QLatin1String("instance") || command == QLatin1String("renew")) {
        auto instance = reinterpret_cast<PluginInstance>(QLibrary(m_pluginPath).resolve("qt_plugin_instance"));
        if (!instance)
            return QStringLiteral("no instance function");
        if (command == QLatin1String("instance")) {
            QObject *first = instance();
            QObject *second = instance();
            return QStringLiteral("instance %1 %2").arg(bit(first == second)).arg(bit(first == m_root.data()));
        }
        m_decoders.clear();
        QPointer<QObject> old = m_root;
        delete m_root.data();
        m_root = instance();
        return QStringLiteral("renew %1 %2").arg(bit(old.isNull())).arg(QLatin1String(m_root ? m_root->metaObject()->className() : ""));
    }
    if (command == QLatin1String("log")) {
        decoderPlugin->initializeLog(OvLog::instance());
        return QStringLiteral("log");
    }
    if (command == QLatin1String("version"))
        return QStringLiteral("version %1").arg(decoderPlugin->interfaceVersion());
    if (command == QLatin1String("codecs")) {
        QStringList codecs;
        for (int codec: decoderPlugin->supportedCodecTypes())
            codecs << QString::number(codec);
        return QStringLiteral("codecs ") + codecs.join(QLatin1Char(' '));
    }
    if (command == QLatin1String("init"))
        return QStringLiteral("init ") + bit(decoderPlugin->initialize());
    if (command == QLatin1String("hw"))
        return QStringLiteral("hw ") + bit(decoderPlugin->isHardwareAccelerated());
    if (command == QLatin1String("supported")) {
        const stree::ResourceContainer empty;
        return QStringLiteral("supported ") + bit(decoderPlugin->isStreamSupported(&empty));
    }
    if (command == QLatin1String("create"))
        return added(decoderPlugin->create(arg1.toInt(), m_frames.value(0), nullptr, words.value(2).toInt()));
    return QStringLiteral("unknown");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::cerr << "usage: brindle2_plugin_host <plug-in path> <log base name>" << std::endl;
        return 2;
    }
    OvLog::instance()->create(QString::fromLocal8Bit(argv[2]), 64u << 20, 1, OV_LOG_DEBUG);
    Host host(QString::fromLocal8Bit(argv[1]));
    reply(QStringLiteral("ready"));

    std::string raw;
    while (std::getline(std::cin, raw)) {
        const QStringList words = QString::fromStdString(raw).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        if (words.first() == QLatin1String("quit"))
            break;
        reply(host.run(words));
    }
    return 0;
}

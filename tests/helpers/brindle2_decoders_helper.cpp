// A process for the decoder tests' checks that need a process of their own:
//
//   brindle2_decoders_helper fennock [<library path>]
//     Makes decoders over the outside library "fennock" and prints
//     "handle <n>", "decode <result> <width> <height>" and
//     "factory <handle>". With a path, the library is then loaded from it
//     and one more decoder prints "second <handle>". Last comes
//     "destroyed <handle>" (0 when the library is not loaded).
//   brindle2_decoders_helper plugins <plugin dir> <flags> <log base name>
//     Loads plug-ins with a manager of the plug-in directory (may be "")
//     and prints "loaded <signals> qt <Qt plug-ins> sdk <SDK plug-ins>".
#include <QtCore/QCoreApplication>
#include <QtCore/QLibrary>
#include <QtCore/QStringList>

#include <iostream>
#include <memory>

#include "decoders/ipph264decoder.h"
#include "decoders/pluginmanager.h"
#include "decoders/videodecoderfactory.h"
#include "foundation/ovlog.h"
#include "media/ovdecodedframe.h"
#include "resource/ovabstractmediadata.h"

namespace {

void reply(const QString &line)
{
    std::cout << line.toStdString() << std::endl;
}

typedef int (*LastDestroyed)();

int fennock(const QStringList &args)
{
    const QString path = args.value(0);
    {
        IPPH264Decoder decoder;
        reply(QStringLiteral("handle %1").arg(decoder.handle()));
        OvCompressedVideoDataPtr frame(new OvCompressedVideoData(16, 100));
        frame->data.writeFiller('\x01', 17);
        frame->timestamp = 5;
        QSharedPointer<OvDecodedFrame> out(new OvDecodedFrame);
        const bool decoded = decoder.decode(frame, &out);
        reply(QStringLiteral("decode %1 %2 %3").arg(int(decoded)).arg(out->width).arg(out->height));

        VideoDecoderFactory::setDecoderType(VideoDecoderFactory::OutsideLibraryDecoder);
        std::unique_ptr<OvAbstractVideoDecoder> made(VideoDecoderFactory::createVideoDecoder(frame, true, nullptr, true));
        auto *outside = dynamic_cast<IPPH264Decoder *>(made.get());
        reply(QStringLiteral("factory %1").arg(outside ? int(outside->handle()) : -1));

        if (!path.isEmpty()) {
            QLibrary library(path);
            if (!library.load())
                reply(QStringLiteral("cannot load ") + library.errorString());
            IPPH264Decoder second;
            reply(QStringLiteral("second %1").arg(second.handle()));
        }
    }
    QLibrary loaded(QStringLiteral("fennock"));
    int destroyed = 0;
    if (!path.isEmpty())
        loaded.setFileName(path);
    if (auto last = reinterpret_cast<LastDestroyed>(loaded.resolve("fennockLastDestroyedHandle")))
        destroyed = last();
    reply(QStringLiteral("destroyed %1").arg(destroyed));
    return 0;
}

int plugins(const QStringList &args)
{
    if (args.size() < 3)
        return 2;
    OvLog::instance()->create(args[2], 64u << 20, 1, OV_LOG_DEBUG2);
    PluginManager manager(args[0]);
    int loaded = 0;
    QObject::connect(&manager, &PluginManager::pluginLoaded, [&loaded] { ++loaded; });
    manager.loadPlugins(args[1].toInt());
    reply(QStringLiteral("loaded %1 qt %2 sdk %3").arg(loaded).arg(manager.qtPluginRoots().size()).arg(manager.sdkPlugins().size()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    args.removeFirst();
    if (command == QLatin1String("fennock"))
        return fennock(args);
    if (command == QLatin1String("plugins"))
        return plugins(args);
    std::cerr << "usage: brindle2_decoders_helper fennock [<library path>] | plugins <dir> <flags> <log>" << std::endl;
    return 2;
}

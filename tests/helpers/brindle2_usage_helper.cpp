// A process that uses the machine-wide decoder usage table, driven by the
// usage tests: brindle2_usage_helper <key> <log base name> [<user id>]
// (with a user id, a helper started by root runs as that user once its log
// is open).
//
// Reads one command per line from stdin and answers one line on stdout:
//   decoder <size> <fps> <pixels/s> <memory>  registers a decoder and publishes:
//                                             "created <record id>" or "failed"
//   totals     "totals <17> <18> <20> <21> <23>" or "failed"
//   lock       "locked 1" or "locked 0"
//   unlock     "unlocked 1" or "unlocked 0"
//   quit       exits (so does the end of stdin)
// "ready" is printed once the watcher is set up.
#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

#include "foundation/ovlog.h"
#include "stree/resourcenametable.h"
#include "usage/pluginusagewatcher.h"

namespace {

void reply(const QString &line)
{
    std::cout << line.toStdString() << std::endl;
}

bool publish(PluginUsageWatcher &watcher)
{
    if (!watcher.lock())
        return false;
    const bool ok = watcher.readExternalUsage() && watcher.updateUsageRecord();
    watcher.unlock();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::cerr << "usage: brindle2_usage_helper <key> <log base name>" << std::endl;
        return 2;
    }
    OvLog::instance()->create(QString::fromLocal8Bit(argv[2]), 64u << 20, 1, OV_LOG_DEBUG2);
    if (argc > 3) {
        const auto id = uid_t(std::strtoul(argv[3], nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(id)) != 0 || ::setuid(id) != 0) {
            std::perror("brindle2_usage_helper: cannot become the user");
            return 2;
        }
    }
    // Declared first, so that they outlive the watcher's thread, which reads them.
    std::vector<std::unique_ptr<stree::ResourceContainer>> decoders;
    PluginUsageWatcher watcher(QString::fromLocal8Bit(argv[1]));
    reply(QStringLiteral("ready"));

    std::string raw;
    while (std::getline(std::cin, raw)) {
        const QStringList words = QString::fromStdString(raw).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        const QString &command = words.first();
        if (command == QLatin1String("decoder") && words.size() == 5) {
            using namespace DecoderResource;
            auto decoder = std::make_unique<stree::ResourceContainer>();
            decoder->put(FramePictureSize, words[1].toUInt());
            decoder->put(Fps, words[2].toDouble());
            decoder->put(PixelsPerSecond, words[3].toULongLong());
            decoder->put(VideoMemoryUsage, words[4].toULongLong());
            watcher.decoderCreated(decoder.get());
            decoders.push_back(std::move(decoder));
            reply(publish(watcher) ? QStringLiteral("created %1").arg(watcher.ownRecordIdForTest())
                                   : QStringLiteral("failed"));
        } else if (command == QLatin1String("totals")) {
            if (!watcher.lock()) {
                reply(QStringLiteral("failed"));
                continue;
            }
            const bool read = watcher.readExternalUsage();
            const stree::ResourceContainer totals = watcher.currentTotalUsage();
            watcher.unlock();
            QStringList values;
            for (int id: {17, 18, 20, 21, 23}) {
                QVariant v;
                totals.get(id, v);
                values << v.toString();
            }
            reply(read ? QStringLiteral("totals ") + values.join(QLatin1Char(' ')) : QStringLiteral("failed"));
        } else if (command == QLatin1String("lock")) {
            reply(QStringLiteral("locked %1").arg(watcher.lock() ? 1 : 0));
        } else if (command == QLatin1String("unlock")) {
            reply(QStringLiteral("unlocked %1").arg(watcher.unlock() ? 1 : 0));
        } else if (command == QLatin1String("quit")) {
            break;
        } else {
            reply(QStringLiteral("unknown"));
        }
    }
    return 0;
}

/*
 * Turns the scenario file into a DornSimScenario. load starts from the struct's defaults and lets
 * each recognised line overwrite its member, so absent keys keep their default and the last of
 * several equal keys wins. A number that cannot be read becomes 0, not the default; gop and rate
 * are then raised to 1.
 */
#include "dornsimscenario.h"

#include <QtCore/QFile>

#include <cstdlib>

#include "dornsimpattern.h"

namespace {

// "704x576,352x288" gives two pairs. An item without exactly one x is dropped, and a side that is
// no number becomes 0.
QList<QPair<int, int>> parseSizes(const QByteArray &text)
{
    QList<QPair<int, int>> sizes;
    for (const QByteArray &item: text.split(',')) {
        const QList<QByteArray> sides = item.split('x');
        if (sides.size() == 2)
            sizes.append(qMakePair(sides[0].toInt(), sides[1].toInt()));
    }
    return sizes;
}

} // namespace

DornSimScenario DornSimScenario::load()
{
    DornSimScenario s;
    const char *path = std::getenv(kDornSimScenarioVariable);
    if (!path)
        return s;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        return s;
    for (const QByteArray &rawLine: file.readAll().split('\n')) {
        // Trimming also removes the \r of CRLF files. Blanks around the equals sign stay, so "gop
        // = 5" has the key "gop " and is ignored.
        const QByteArray line = rawLine.trimmed();
        const int eq = line.indexOf('=');
        // Skips lines without an equals sign or with nothing before it. Only the first one splits
        // the line, so a log path may contain more.
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq);
        const QByteArray value = line.mid(eq + 1);
        const QList<QByteArray> parts = value.split(',');
        // Line order matters for the delays: resultDelay sets the channel delay as well, so
        // channelDelay has to come below it. 50 and then 200 leaves 50 and 200; the other way
        // round both end up 50.
        if (key == "log")
            s.logPath = QString::fromLocal8Bit(value);
        else if (key == "login")
            s.login = value == "never" ? Login::Never : value == "error" ? Login::Error : Login::Ok;
        else if (key == "loginDelay")
            s.loginDelayMs = value.toInt();
        else if (key == "errorDetail") {
            s.hasErrorDetail = value != "none";
            // Base 0 accepts hexadecimal with 0x. The value is read wide and then narrowed because
            // 0xEFFFFFFF does not fit a qint32: toInt would give 0, while this gives -268435457.
            s.errorDetail = qint32(value.toLongLong(nullptr, 0));
        } else if (key == "errorAfter")
            s.errorAfterMs = value.toInt();
        else if (key == "frames")
            s.pcmFrames = value == "pcm";
        else if (key == "idrBytes")
            s.idrBytes = value.toInt();
        else if (key == "pBytes")
            s.pBytes = value.toInt();
        else if (key == "spsFrames")
            s.spsFrames = value.toInt() != 0;
        else if (key == "sizes")
            s.sizes = parseSizes(value);
        else if (key == "gop")
            s.gop = qMax(1, value.toInt());
        else if (key == "rate")
            s.rate = qMax(1, value.toInt());
        else if (key == "frameLimit")
            s.frameLimit = value.toInt();
        else if (key == "start" && parts.size() == 3) {
            // Reached only with exactly three parts, as in "20240131,123456,789"; with another
            // count the line changes nothing.
            s.startDate = parts[0].toInt();
            s.startTime = parts[1].toInt();
            s.startMs = parts[2].toInt();
        } else if (key == "streamInfo")
            s.streamInfo = value.toInt();
        else if (key == "resultDelay")
            s.resultDelayMs = s.channelDelayMs = value.toInt();
        else if (key == "channelDelay")
            s.channelDelayMs = value.toInt();
        else if (key == "channelError")
            s.failingChannels = value.toInt();
        else if (key == "monthInfo")
            s.monthInfoBase = value.toInt();
        else if (key == "dayFail")
            s.failingDay = value.toInt();
        else if (key == "range" && parts.size() == 4) {
            s.rangeFirstDate = parts[0].toInt();
            s.rangeFirstTime = parts[1].toInt();
            s.rangeLastDate = parts[2].toInt();
            s.rangeLastTime = parts[3].toInt();
        } else if (key == "alive")
            s.aliveAnswer = value.toInt();
        else if (key == "badFrames")
            s.badFrames = value.toInt() != 0;
        else if (key == "badTimes")
            s.badTimes = value.toInt() != 0;
        else if (key == "disconnectCallback")
            s.disconnectCallback = value.toInt() != 0;
        else if (key == "releaseJoins")
            s.releaseJoins = value.toInt() != 0;
        else if (key == "answerAtOnce")
            s.answerOnCallingThread = value.toInt() != 0;
        else if (key == "exhaustDescriptors")
            s.exhaustDescriptors = value.toInt() != 0;
    }
    // A sizes line without a usable item has replaced the default with an empty list; this keeps
    // at least one size to cycle through.
    if (s.sizes.isEmpty())
        s.sizes = {{704, 576}};
    return s;
}

#include "ovtarvolineprovider.h"

#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtCore/QWaitCondition>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include <poll.h>

#include "dvrdatetime.h"
#include "foundation/ovrepeatedfailurelog.h"
#include "h264headerwriter.h"
#include "network/ovwake.h"
#include "network/socketpoll.h"
#include "network/throwingsocket.h"
#include "proxypacket.h"
#include "stoprequest.h"

namespace {

constexpr int kSetsCapacity = 128;
constexpr int kPlayFinishWaitMs = 5000;
constexpr int kPlayFinishStepMs = 200;
constexpr int kDisconnectWaitMs = 200;
constexpr int kChannelAnswerMs = 5000;
constexpr int kStaleFrameSleepMs = 20;
// Without a descriptor for the DVR's answers, the command thread's waits
// for them look this often.
constexpr int kAnswerCheckMs = 50;
// The smallest frame that holds a start code and a NAL header.
constexpr int kMinFrameSize = 5;
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
// Frame sizes without parameter sets are warned about once each; a library
// that changes size on every frame must not grow the set without end.
constexpr int kMaxWarnedSizes = 64;
// Thumbnail points beyond this many seconds from the epoch are ignored, so
// that their milliseconds cannot overflow.
constexpr qint64 kMaxPointSeconds = std::numeric_limits<qint64>::max() / 1000;

enum ThumbnailState
{
    ThumbnailIdle = 0,
    ThumbnailRequested = 1,
    ThumbnailConfirmed = 2,
};

// Seconds since the epoch of a DVR reading; false, and 0, when it names
// no time.
bool dvrSeconds(qint32 date, qint32 time, qint32 *seconds)
{
    const QDateTime local = dvrDateTimeToQDateTime(date, time);
    *seconds = local.isValid() ? qint32(local.toMSecsSinceEpoch() / 1000) : 0;
    return local.isValid();
}

// The library's callbacks find their provider through a token, never through
// its address: a library that calls back after destroy_dorn_source (which
// the interface forbids) finds no provider instead of a freed one, and a
// later provider at the same address is never taken for it.
class CallbackRegistry
{
public:
    quint64 add(OvTarvolineProvider *provider)
    {
        QMutexLocker lock(&m_mutex);
        const quint64 token = m_next++;
        m_entries.emplace(token, Entry{provider, 0});
        return token;
    }

    // After this returns no callback of the token reaches its provider, and
    // none that had reached it is still running.
    void remove(quint64 token)
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_entries.find(token);
        if (it == m_entries.end())
            return;
        // References into the map stay valid while others are added.
        Entry &entry = it->second;
        entry.provider = nullptr;
        while (entry.calls > 0)
            m_idle.wait(&m_mutex);
        m_entries.erase(token);
    }

    // The provider of the token for one callback, or null; leave() follows
    // a non-null answer.
    OvTarvolineProvider *enter(quint64 token)
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_entries.find(token);
        if (it == m_entries.end() || !it->second.provider)
            return nullptr;
        ++it->second.calls;
        return it->second.provider;
    }

    void leave(quint64 token)
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_entries.find(token);
        if (it != m_entries.end() && --it->second.calls == 0 && !it->second.provider)
            m_idle.wakeAll();
    }

private:
    struct Entry
    {
        OvTarvolineProvider *provider;
        int calls;
    };

    QMutex m_mutex;
    QWaitCondition m_idle;
    std::unordered_map<quint64, Entry> m_entries;
    quint64 m_next = 1;
};

// Never destroyed: a library thread may still call back while the process
// exits.
CallbackRegistry &callbackRegistry()
{
    static CallbackRegistry *registry = new CallbackRegistry;
    return *registry;
}

class CallbackScope
{
public:
    explicit CallbackScope(quint64 token):
        m_token(token),
        m_provider(callbackRegistry().enter(token))
    {
    }

    ~CallbackScope()
    {
        if (m_provider)
            callbackRegistry().leave(m_token);
    }

    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

    OvTarvolineProvider *provider() const { return m_provider; }

private:
    const quint64 m_token;
    OvTarvolineProvider *const m_provider;
};

void videoCallback(const DornVideoFrame *frame, quint64 userValue)
{
    CallbackScope scope(userValue);
    if (frame && scope.provider())
        scope.provider()->onVideoFrame(*frame);
}

void resultCallback(const DornResult *result, quint64 userValue)
{
    CallbackScope scope(userValue);
    if (result && scope.provider())
        scope.provider()->onResult(*result);
}

// A search-play request, made once the provider mutex is released.
struct SearchPlay
{
    qint32 mode = 0;
    qint32 flag = 0;
    qint32 date = 0;
    qint32 time = 0;
    qint32 thumbnail = 0;
};

} // namespace

const char *resultCodeName(qint32 code)
{
    switch (code) {
    case RESULT_CONNECT: return "RESULT_CONNECT";
    case RESULT_LOGIN: return "RESULT_LOGIN";
    case RESULT_ERROR: return "RESULT_ERROR";
    case RESULT_ALIVECHK: return "RESULT_ALIVECHK";
    case RESULT_SEARCH_PLAY: return "RESULT_SEARCH_PLAY";
    case RESULT_REC_TIME_TABLE: return "RESULT_REC_TIME_TABLE";
    case RESULT_REC_INFO_MONTH: return "RESULT_REC_INFO_MONTH";
    case RESULT_REC_DATE_TIME: return "RESULT_REC_DATE_TIME";
    case RESULT_OPEN_VIDEO: return "RESULT_OPEN_VIDEO";
    case RESULT_CLOSE_VIDEO: return "RESULT_CLOSE_VIDEO";
    case RESULT_OPEN_AUDIO: return "RESULT_OPEN_AUDIO";
    case RESULT_CLOSE_AUDIO: return "RESULT_CLOSE_AUDIO";
    case RESULT_DISCONNECTED: return "RESULT_DISCONNECTED";
    default: return "Unknown";
    }
}

struct OvTarvolineProvider::Private
{
    Private(throwing::TCPSocket *socket, const OvDornLibrary &library):
        socket(socket),
        library(library)
    {
    }

    // All below up to the channel fields: guarded by mutex. stream is
    // written only by the command thread, which may read it without the lock.
    Dorn_stream_source *stream = nullptr;
    bool opened = false;
    int lastWidth = -1;
    int lastHeight = -1;
    quint8 sets[kSetsCapacity];
    int setsLength = 0;
    // Local-time conversion consults the zone on every call, which costs
    // more than sending a frame; frames of one minute share its start.
    qint32 cachedDate = -1;
    qint32 cachedMinute = -1;
    bool cachedMinuteValid = false;
    qint64 cachedMinuteMs = 0;
    OvRepeatedFailureLog invalidTimes{QStringLiteral("frames with an invalid date or time")};
    OvRepeatedFailureLog invalidRanges{QStringLiteral("record ranges with an invalid date or time")};
    QSet<QPair<int, int>> sizesWithoutSets;
    QMutex mutex;
    // Wakes close(): the play's answer, the end of the login.
    QWaitCondition condition;
    bool loggedIn = false;
    qint8 reqSequence = 0;
    qint8 curSequence = 0;
    QList<qint32> monthQueue;
    QList<qint32> dayQueue;
    bool playPending = false;
    OvRequestParams parkedPlay;
    QList<qint64> thumbnailPoints;
    bool thumbnailMode = false;
    // Points arrived while another search-play request was out: its answer
    // asks for the first point instead of confirming one.
    bool thumbnailsWaiting = false;
    int thumbnailState = ThumbnailIdle;
    bool closing = false;

    std::atomic<qint32> channelMask{0};
    QMutex channelMutex;
    bool channelAck = false;

    // Held from the first to the last byte of a message; taken after mutex
    // when both are held.
    QMutex sendMutex;
    bool sendFailed = false;
    // This provider shut the connection down (a failed message or the DVR's
    // error); any thread.
    std::atomic<bool> connectionShut{false};

    throwing::TCPSocket *socket;
    const OvDornLibrary library;
    // The user value of the library's callbacks while a stream exists; 0
    // none. Command thread only.
    quint64 callbackToken = 0;
    // Woken once the provider closes, and never taken: a message that waits
    // for the media server is given up then. When it could not be made,
    // writes wait out their time-out.
    OvWake stopWrites;
    // Woken once the DVR has answered a login or a channel request since
    // the command thread last looked: its waits wake on this and on the stop
    // descriptor (stoprequest.h) alike. The command thread takes it.
    OvWake answered;

    // What a step under mutex leaves for after it: the library may answer a
    // call on the calling thread, and a message may wait for a media server
    // that does not read; neither may happen with mutex held.
    struct AfterUnlock
    {
        Dorn_stream_source *stream = nullptr;
        bool openChannel = false;
        qint32 channelMask = 0;
        bool searchPlay = false;
        SearchPlay play;
        bool send = false;
        ProxyPacketHeader header;
        QByteArray payload;
    };

    void archivePlayLocked(const OvRequestParams &params, qint8 sequence, AfterUnlock &next);
    void nextThumbnailPointLocked(AfterUnlock &next);
    void searchPlayAnsweredLocked(AfterUnlock &next);
    void loginAnsweredLocked(qint32 value, AfterUnlock &next);
    void dayTableAnsweredLocked(qint32 value, AfterUnlock &next);
    void monthInfoAnsweredLocked(qint32 value, AfterUnlock &next);
    void recordRangeAnsweredLocked(qint32 value, AfterUnlock &next);
    void runAfterUnlock(const AfterUnlock &next);
    void searchPlayLater(const SearchPlay &play, AfterUnlock &next);
    void answerLater(const ProxyPacketHeader &header, const QByteArray &payload, AfterUnlock &next);
    void channelAnswered();
    // The message of a frame: false when the frame is dropped (too short
    // to read, or its time names nothing).
    bool frameMessageLocked(const DornVideoFrame &frame, ProxyPacketHeader *header, quint8 *frameSets, int *setsSize);
    void rebuildSetsLocked(int width, int height);
    bool frameTimeUsecLocked(qint32 date, qint32 time, qint32 milliseconds, qint64 *usec);
    void clearChannelAck();
    void waitForChannelAnswer();
    void tellAnswered();
    // Waits up to timeoutMs until done() holds, less once a stop is
    // requested or the connection is shut; done()'s last answer. Command
    // thread.
    bool waitForAnswer(int timeoutMs, const std::function<bool()> &done);
    void giveUpWaitingWrites();
    // True when this call shut it, the first to.
    bool shutConnection();

    bool sendMessage(const ProxyPacketHeader &header, const quint8 *sets, int setsSize, const quint8 *data, int dataSize);
};

OvTarvolineProvider::OvTarvolineProvider(throwing::TCPSocket *socket, const OvDornLibrary &library):
    d(new Private(socket, library))
{
    if (!d->stopWrites.isValid())
        qWarning("No descriptor to stop writes at the close (%s); a close waits for a stuck write's time-out",
            std::strerror(d->stopWrites.error()));
    if (!d->answered.isValid())
        qWarning("No descriptor for the DVR's answers (%s); waits for them look every %d ms",
            std::strerror(d->answered.error()), kAnswerCheckMs);
}

OvTarvolineProvider::~OvTarvolineProvider()
{
    // Only when close() was not called: its stream is left to the library.
    if (d->callbackToken)
        callbackRegistry().remove(d->callbackToken);
}

void OvTarvolineProvider::open(const OvRequestParams &params, qint8 sequence, bool live)
{
    if (d->stream || !d->library.isBound())
        return;
    Dorn_stream_source *stream = nullptr;
    d->library.create(&stream);
    if (!stream) {
        qWarning("The DVR library created no stream source");
        return;
    }
    d->callbackToken = callbackRegistry().add(this);
    stream->setVideoCallback(videoCallback, d->callbackToken);
    stream->setResultCallback(resultCallback, d->callbackToken);

    const QUrl url(QString::fromUtf8(params.value("url")));
    DornConnectInfo info;
    info.host = url.host();
    info.port = url.port(80);
    info.login = QString::fromUtf8(params.value("login"));
    info.password = QString::fromUtf8(params.value("password"));
    info.live = live ? 1 : 0;
    d->channelMask = params.value("channel").toInt();

    {
        QMutexLocker lock(&d->mutex);
        d->reqSequence = sequence;
        d->curSequence = sequence;
        d->stream = stream;
        // Marked before the call: a library may deliver frames before
        // connect returns.
        d->opened = true;
    }
    stream->connect(&info);
}

bool OvTarvolineProvider::waitConnected(int timeoutMs)
{
    return d->waitForAnswer(timeoutMs, [this]() {
        QMutexLocker lock(&d->mutex);
        return d->loggedIn;
    });
}

void OvTarvolineProvider::close()
{
    Dorn_stream_source *stream = nullptr;
    {
        QMutexLocker lock(&d->mutex);
        if (!d->opened)
            return;
        d->closing = true;
        // First of all: a library thread may be stuck writing to a media
        // server that has stopped reading, and the play's answer, disconnect
        // and release (a library may wait for its threads in either) would
        // all wait for it until the write's time-out. A message the media
        // server still takes is finished; the connection goes on.
        d->giveUpWaitingWrites();
        QElapsedTimer timer;
        timer.start();
        while (d->playPending && timer.elapsed() < kPlayFinishWaitMs) {
            qDebug("wait for play request finished...");
            d->condition.wait(&d->mutex, kPlayFinishStepMs);
        }
        stream = d->stream;
    }

    // Without the lock: the library may wait in disconnect for a callback
    // that itself waits for the provider mutex.
    stream->disconnect();

    {
        QMutexLocker lock(&d->mutex);
        if (d->loggedIn) {
            d->condition.wait(&d->mutex, kDisconnectWaitMs);
            d->loggedIn = false;
        }
        d->stream = nullptr;
        d->opened = false;
    }
    stream->release();
    d->library.destroy(&stream);
    callbackRegistry().remove(d->callbackToken);
    d->callbackToken = 0;
}

bool OvTarvolineProvider::hasShutConnection() const
{
    return d->connectionShut.load();
}

void OvTarvolineProvider::keepAlive()
{
    {
        QMutexLocker lock(&d->mutex);
        if (!d->opened || !d->loggedIn)
            return;
    }
    d->stream->aliveCheck();
}

void OvTarvolineProvider::archivePlay(const OvRequestParams &params, qint8 sequence)
{
    if (!d->stream)
        return;
    Private::AfterUnlock next;
    {
        QMutexLocker lock(&d->mutex);
        d->archivePlayLocked(params, sequence, next);
    }
    d->runAfterUnlock(next);
}

void OvTarvolineProvider::Private::archivePlayLocked(const OvRequestParams &params, qint8 sequence, AfterUnlock &next)
{
    thumbnailMode = false;
    thumbnailsWaiting = false;
    const qint64 pos = params.value("pos").toLongLong();
    const int speed = params.value("speed").toInt();
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(pos / 1000);
    qint32 date = 0;
    qint32 time = 0;
    qDateTimeToDvrDateTime(at, &date, &time);
    reqSequence = sequence;
    const qint32 mode = speed > 0 ? DornSearchForward : speed < 0 ? DornSearchBackward : DornSearchStop;
    if (playPending) {
        parkedPlay = params;
        return;
    }
    if (!stream)
        return;
    qDebug().noquote() << "Forward play. pos=" << at.toLocalTime().toString(QStringLiteral("dd.MM.yyyy hh:mm.ss"))
                       << "speed=" << speed << "seq=" << int(sequence);
    playPending = true;
    searchPlayLater({mode, 1, date, time, 0}, next);
}

void OvTarvolineProvider::playPoints(const OvRequestParams &params, qint8 sequence)
{
    if (!d->stream)
        return;
    QList<qint64> points;
    for (const QByteArray &piece: params.value("points").split(';')) {
        bool ok = false;
        const qint64 seconds = piece.toLongLong(&ok);
        if (ok && seconds >= -kMaxPointSeconds && seconds <= kMaxPointSeconds)
            points.append(seconds * 1000);
    }

    Private::AfterUnlock next;
    QMutexLocker lock(&d->mutex);
    d->thumbnailPoints = points;
    d->thumbnailMode = true;
    // The points replace a play that waits for its turn.
    d->parkedPlay.clear();
    d->reqSequence = sequence;
    qDebug("got points:");
    for (qint64 point: points)
        qDebug().noquote() << QDateTime::fromMSecsSinceEpoch(point).toLocalTime().toString(QStringLiteral("dd hh.mm.ss.zzz"));
    if (d->playPending)
        d->thumbnailsWaiting = true;
    else
        d->nextThumbnailPointLocked(next);
    lock.unlock();
    d->runAfterUnlock(next);
}

void OvTarvolineProvider::Private::nextThumbnailPointLocked(AfterUnlock &next)
{
    if (!stream)
        return;
    if (thumbnailPoints.isEmpty()) {
        qDebug("stop thumbnails point");
        thumbnailState = ThumbnailIdle;
        playPending = true;
        searchPlayLater({DornSearchStop, 0, 0, 0, 0}, next);
        return;
    }
    const qint64 point = thumbnailPoints.takeFirst();
    qint32 date = 0;
    qint32 time = 0;
    qDateTimeToDvrDateTime(QDateTime::fromMSecsSinceEpoch(point), &date, &time);
    qDebug("go next thumbnails point");
    thumbnailState = ThumbnailRequested;
    playPending = true;
    searchPlayLater({DornSearchForward, 1, date, time, 1}, next);
}

void OvTarvolineProvider::addChannel(const OvRequestParams &params)
{
    if (!d->stream)
        return;
    const qint32 mask = params.value("channel").toInt();
    qDebug() << "m_DornStream->openChannel=" << mask;
    d->clearChannelAck();
    d->stream->openChannel(mask);
    d->channelMask.fetch_or(mask);
    d->waitForChannelAnswer();
}

void OvTarvolineProvider::removeChannel(const OvRequestParams &params)
{
    if (!d->stream)
        return;
    const qint32 mask = params.value("channel").toInt();
    qDebug() << "m_DornStream->closeChannel" << mask;
    d->clearChannelAck();
    d->stream->closeChannel(mask);
    d->channelMask.fetch_and(~mask);
    d->waitForChannelAnswer();
}

void OvTarvolineProvider::Private::giveUpWaitingWrites()
{
    // Never taken, so it stays readable for every later wait too.
    stopWrites.wake();
}

bool OvTarvolineProvider::Private::shutConnection()
{
    const bool first = !connectionShut.exchange(true);
    // Wakes the command thread's receive, and its wait for the DVR's
    // answer; the descriptor itself is closed by that thread only.
    socket->shutdown();
    tellAnswered();
    return first;
}

void OvTarvolineProvider::Private::clearChannelAck()
{
    QMutexLocker lock(&channelMutex);
    channelAck = false;
}

void OvTarvolineProvider::Private::waitForChannelAnswer()
{
    // The vendor call is made without channelMutex, so a library that
    // answers on the calling thread cannot deadlock here.
    waitForAnswer(kChannelAnswerMs, [this]() {
        QMutexLocker lock(&channelMutex);
        return channelAck;
    });
}

void OvTarvolineProvider::Private::channelAnswered()
{
    {
        QMutexLocker lock(&channelMutex);
        channelAck = true;
    }
    tellAnswered();
}

void OvTarvolineProvider::Private::tellAnswered()
{
    answered.wake();
}

bool OvTarvolineProvider::Private::waitForAnswer(int timeoutMs, const std::function<bool()> &done)
{
    const net::PollClock::time_point deadline = net::PollClock::now() + std::chrono::milliseconds(qMax(0, timeoutMs));
    // Taken before done() is asked, so an answer after it still wakes the
    // poll. Nothing of what is waited for could reach the media server
    // after a stop or once the connection is shut.
    const auto over = [this, &done] {
        answered.take();
        return done() || ovStopRequested() || connectionShut.load();
    };
    if (!over()) {
        pollfd fds[2] = {{answered.descriptor(), POLLIN, 0}, {ovStopDescriptor(), POLLIN, 0}};
        net::pollUntil(fds, 2, deadline, over, answered.isValid() ? 0 : kAnswerCheckMs);
    }
    return done();
}

void OvTarvolineProvider::requestMonthInfo(const OvRequestParams &params)
{
    if (!d->stream)
        return;
    const qint32 month = params.value("month").toInt();
    {
        QMutexLocker lock(&d->mutex);
        d->monthQueue.append(month);
    }
    d->stream->requestMonthInfo(month);
}

void OvTarvolineProvider::requestDayInfo(const OvRequestParams &params)
{
    if (!d->stream)
        return;
    const qint32 day = params.value("day").toInt();
    {
        QMutexLocker lock(&d->mutex);
        d->dayQueue.append(day);
    }
    d->stream->requestDayTable(day);
}

void OvTarvolineProvider::requestRange()
{
    if (d->stream)
        d->stream->requestRecordRange();
}

void OvTarvolineProvider::onVideoFrame(const DornVideoFrame &frame)
{
    ProxyPacketHeader header;
    quint8 sets[kSetsCapacity];
    int setsSize = 0;
    bool send = false;
    Private::AfterUnlock next;
    {
        QMutexLocker lock(&d->mutex);
        if (!d->opened)
            return;
        if (d->reqSequence != d->curSequence) {
            qDebug() << "m_reqSequence != m_curSequence" << int(d->reqSequence) << "!=" << int(d->curSequence);
            lock.unlock();
            // Frames of an older play request keep coming until the DVR
            // confirms the new one; do not spin on them.
            QThread::msleep(kStaleFrameSleepMs);
            return;
        }
        if (d->thumbnailMode) {
            if (d->thumbnailState != ThumbnailConfirmed)
                return;
            qDebug("got thumbnails frame");
        }
        send = d->frameMessageLocked(frame, &header, sets, &setsSize);
        // The point's frame moves the thumbnails on whether it goes out or
        // is dropped: the DVR leaves search mode only with the final stop.
        if (d->thumbnailMode)
            d->nextThumbnailPointLocked(next);
    }
    // The frame before the request for the next point: a library that
    // answers at once must not get the next point's frame out first.
    if (send)
        d->sendMessage(header, sets, setsSize, frame.data, frame.size);
    d->runAfterUnlock(next);
}

bool OvTarvolineProvider::Private::frameMessageLocked(const DornVideoFrame &frame, ProxyPacketHeader *header,
    quint8 *frameSets, int *setsSize)
{
    // Nothing of a frame is read unless it holds a start code and a NAL
    // header; the length field must also leave room for the parameter sets.
    if (!frame.data || frame.size < kMinFrameSize || frame.size > std::numeric_limits<qint32>::max() - kSetsCapacity)
        return false;
    if (frame.width != lastWidth || frame.height != lastHeight)
        rebuildSetsLocked(frame.width, frame.height);

    const int nalType = frame.data[4] & 0x1f;
    const bool key = nalType == kNalIdr || nalType == kNalSps;
    *setsSize = 0;
    if (nalType == kNalIdr && setsLength > 0) {
        *setsSize = setsLength;
        std::memcpy(frameSets, sets, size_t(setsLength));
    }
    header->sequence = quint8(reqSequence);
    header->type = PacketType_Media;
    header->channel = frame.channel;
    header->flags = quint8(((frame.streamInfo & 0x0f) << 4) | (key ? 1 : 0));
    header->length = frame.size + *setsSize;
    if (!frameTimeUsecLocked(frame.date, frame.time, frame.milliseconds, &header->value)) {
        // Sent at time 0 it would land in 1970 and upset the media
        // server's timeline.
        invalidTimes.report(QStringLiteral("Frame of channel %1 dropped: its time (date %2, time %3, "
                                           "milliseconds %4) names no time of day")
                                .arg(QString::number(frame.channel), QString::number(frame.date),
                                    QString::number(frame.time), QString::number(frame.milliseconds)),
            OV_LOG_WARNING);
        return false;
    }
    return true;
}

void OvTarvolineProvider::Private::rebuildSetsLocked(int width, int height)
{
    lastWidth = width;
    lastHeight = height;
    setsLength = buildSpsPps(width, height, sets, kSetsCapacity);
    if (setsLength == 0) {
        const QPair<int, int> size(width, height);
        if (!sizesWithoutSets.contains(size) && sizesWithoutSets.size() < kMaxWarnedSizes) {
            sizesWithoutSets.insert(size);
            qWarning() << "No parameter sets for frame size" << width << "x" << height << "- frames go out as delivered";
        }
    }
}

bool OvTarvolineProvider::Private::frameTimeUsecLocked(qint32 date, qint32 time, qint32 milliseconds, qint64 *usec)
{
    const qint32 seconds = time % 100;
    if (time < 0 || seconds > 59 || milliseconds < 0 || milliseconds > 999)
        return false;
    const qint32 minute = time / 100;
    if (date != cachedDate || minute != cachedMinute) {
        const QDateTime start = dvrDateTimeToQDateTime(date, minute * 100);
        cachedDate = date;
        cachedMinute = minute;
        cachedMinuteValid = start.isValid();
        cachedMinuteMs = cachedMinuteValid ? start.toMSecsSinceEpoch() : 0;
    }
    if (!cachedMinuteValid)
        return false;
    *usec = (cachedMinuteMs + seconds * 1000 + milliseconds) * 1000;
    return true;
}

void OvTarvolineProvider::onResult(const DornResult &result)
{
    Private::AfterUnlock next;
    QMutexLocker lock(&d->mutex);
    qDebug() << "got result callback. code=" << resultCodeName(result.code);
    switch (result.code) {
    case RESULT_LOGIN:
        d->loginAnsweredLocked(result.value, next);
        break;
    case RESULT_ERROR:
        if (result.detail && quint32(*result.detail) == kDornErrorLoginLost) {
            d->loggedIn = false;
            d->condition.wakeOne();
        }
        if (d->shutConnection()) {
            if (result.detail)
                qWarning("The DVR reported an error (detail 0x%08x); connection shut down", quint32(*result.detail));
            else
                qWarning("The DVR reported an error; connection shut down");
        }
        break;
    case RESULT_ALIVECHK:
        if (result.value == 0) {
            d->loggedIn = false;
            d->condition.wakeOne();
        }
        break;
    case RESULT_SEARCH_PLAY:
        d->searchPlayAnsweredLocked(next);
        break;
    case RESULT_REC_TIME_TABLE:
        d->dayTableAnsweredLocked(result.value, next);
        break;
    case RESULT_REC_INFO_MONTH:
        d->monthInfoAnsweredLocked(result.value, next);
        break;
    case RESULT_REC_DATE_TIME:
        d->recordRangeAnsweredLocked(result.value, next);
        break;
    case RESULT_OPEN_VIDEO:
        d->loggedIn = true;
        d->channelAnswered();
        break;
    case RESULT_CLOSE_VIDEO:
        d->channelAnswered();
        break;
    case RESULT_DISCONNECTED:
        d->loggedIn = false;
        d->condition.wakeOne();
        d->loginAnsweredLocked(result.value, next);
        break;
    default:
        break;
    }
    lock.unlock();
    d->runAfterUnlock(next);
}

void OvTarvolineProvider::Private::loginAnsweredLocked(qint32 value, AfterUnlock &next)
{
    if (value != 1)
        return;
    const qint32 mask = channelMask.load();
    if (mask >= 1) {
        if (!stream)
            return;
        // The login completes with the channel's RESULT_OPEN_VIDEO.
        qDebug() << "open channel onStartup=" << mask;
        next.stream = stream;
        next.openChannel = true;
        next.channelMask = mask;
    } else {
        loggedIn = true;
        tellAnswered();
    }
}

void OvTarvolineProvider::Private::searchPlayAnsweredLocked(AfterUnlock &next)
{
    playPending = false;
    if (closing) {
        condition.wakeOne();
        return;
    }
    if (thumbnailMode) {
        if (thumbnailsWaiting) {
            // The answer is to a request made before the points came.
            thumbnailsWaiting = false;
            nextThumbnailPointLocked(next);
        } else if (thumbnailState == ThumbnailRequested) {
            curSequence = reqSequence;
            thumbnailState = ThumbnailConfirmed;
        } else {
            // The final stop is answered; no frame passes after it.
            curSequence = reqSequence;
        }
        return;
    }
    if (!parkedPlay.isEmpty()) {
        const OvRequestParams parked = parkedPlay;
        parkedPlay.clear();
        archivePlayLocked(parked, reqSequence, next);
        return;
    }
    curSequence = reqSequence;
}

void OvTarvolineProvider::Private::dayTableAnsweredLocked(qint32 value, AfterUnlock &next)
{
    // Answers come in the order asked, so a failed one still consumes its day.
    if (dayQueue.isEmpty())
        return;
    const qint32 day = dayQueue.takeFirst();
    if (value != 1 || !stream)
        return;
    QByteArray table(kDornDayTableSize, '\0');
    stream->getDayTable(day, reinterpret_cast<quint8 *>(table.data()));
    ProxyPacketHeader header;
    header.sequence = quint8(curSequence);
    header.type = PacketType_DayTable;
    header.length = kDornDayTableSize;
    header.setPair(0, day);
    answerLater(header, table, next);
}

void OvTarvolineProvider::Private::monthInfoAnsweredLocked(qint32 value, AfterUnlock &next)
{
    if (monthQueue.isEmpty())
        return;
    const qint32 month = monthQueue.takeFirst();
    if (value != 1 || !stream)
        return;
    // The library counts months from 1; wrap rather than overflow.
    const qint32 asked = qint32(quint32(month) + 1u);
    const qint32 info = stream->getMonthInfo(asked);
    qDebug() << "month=" << asked << "info=" << info;
    ProxyPacketHeader header;
    header.sequence = quint8(curSequence);
    header.type = PacketType_MonthInfo;
    header.setPair(info, month);
    answerLater(header, QByteArray(), next);
}

void OvTarvolineProvider::Private::recordRangeAnsweredLocked(qint32 value, AfterUnlock &next)
{
    if (value != 1 || !stream)
        return;
    qint32 firstDate = 0;
    qint32 firstTime = 0;
    qint32 lastDate = 0;
    qint32 lastTime = 0;
    stream->getRecordRange(&firstDate, &firstTime, &lastDate, &lastTime);
    ProxyPacketHeader header;
    header.sequence = quint8(curSequence);
    header.type = PacketType_RecordRange;
    qint32 first = 0;
    qint32 last = 0;
    const bool firstValid = dvrSeconds(firstDate, firstTime, &first);
    const bool lastValid = dvrSeconds(lastDate, lastTime, &last);
    if (!firstValid || !lastValid) {
        // The message has no way to say "unknown"; 0 is what went out before.
        invalidRanges.report(QStringLiteral("The DVR's record range (date %1, time %2 to date %3, time %4) names no "
                                            "time of day; the invalid end goes out as 0 (1970)")
                                 .arg(QString::number(firstDate), QString::number(firstTime),
                                     QString::number(lastDate), QString::number(lastTime)),
            OV_LOG_WARNING);
    }
    header.setPair(first, last);
    answerLater(header, QByteArray(), next);
}

void OvTarvolineProvider::Private::searchPlayLater(const SearchPlay &play, AfterUnlock &next)
{
    next.stream = stream;
    next.searchPlay = true;
    next.play = play;
}

void OvTarvolineProvider::Private::answerLater(const ProxyPacketHeader &header, const QByteArray &payload,
    AfterUnlock &next)
{
    next.send = true;
    next.header = header;
    next.payload = payload;
}

void OvTarvolineProvider::Private::runAfterUnlock(const AfterUnlock &next)
{
    // Answers go first: the calls below may be answered on this thread.
    if (next.send) {
        sendMessage(next.header, nullptr, 0, reinterpret_cast<const quint8 *>(next.payload.constData()),
            next.payload.size());
    }
    if (!next.stream)
        return;
    // The stream is destroyed only after disconnect, which no callback
    // outlasts, or by the command thread itself; it is alive here.
    if (next.openChannel)
        next.stream->openChannel(next.channelMask);
    if (next.searchPlay)
        next.stream->searchPlay(next.play.mode, next.play.flag, next.play.date, next.play.time, next.play.thumbnail);
}

bool OvTarvolineProvider::Private::sendMessage(const ProxyPacketHeader &header, const quint8 *sets, int setsSize, const quint8 *data, int dataSize)
{
    // Head and parameter sets are gathered here; the frame is sent from
    // the library's buffer.
    quint8 head[ProxyPacketHeader::size + kSetsCapacity];
    header.write(head);
    if (setsSize > 0)
        std::memcpy(head + ProxyPacketHeader::size, sets, size_t(setsSize));

    QMutexLocker lock(&sendMutex);
    if (sendFailed)
        return false;
    const OvSendResult result = ovSendAll(socket, head, ProxyPacketHeader::size + setsSize, data, dataSize, stopWrites.descriptor());
    if (result == OvSendResult::Sent)
        return true;
    // Dropped whole at the close: the connection still reads as messages.
    if (result == OvSendResult::Cancelled)
        return false;
    // Half a message would leave the media server reading frame data as
    // heads; end the connection instead.
    sendFailed = true;
    // Once: after the DVR's error has ended the connection, a write that
    // fails for it is no news.
    if (!shutConnection())
        return false;
    switch (result) {
    case OvSendResult::CutShort:
        qWarning("The media server took no more of a message for %d ms after the close began: the message was cut "
                 "short by the close; connection shut down", kStalledWriteMs);
        break;
    case OvSendResult::TimedOut:
        qWarning("A message to the media server was not out within %u ms; connection shut down",
            socket->getWriteTimeOut());
        break;
    default:
        qWarning("Writing to the media server failed; connection shut down");
        break;
    }
    return false;
}

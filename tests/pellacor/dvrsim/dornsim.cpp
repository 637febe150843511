// A simulated DVR behind the stream-source interface of the DVR library, for
// the bridge's tests. Results and frames are delivered on two threads of its
// own, which disconnect() joins, or release() when the scenario says so;
// another scenario delivers results on the thread that made the request.
// Every call is logged to the scenario's file.

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QTime>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dornsimh264.h"
#include "dornsimpattern.h"
#include "dornsimscenario.h"
#include "dornstreamsource.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_logMutex;
std::atomic<int> g_nextSourceId{1};
// Set on the threads that deliver frames.
thread_local bool t_videoThread = false;

void logCall(const QString &path, const QByteArray &line)
{
    if (path.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (FILE *file = std::fopen(QFile::encodeName(path).constData(), "a")) {
        std::fwrite(line.constData(), 1, size_t(line.size()), file);
        std::fputc('\n', file);
        std::fclose(file);
    }
}

// DVR dates and times count as plain numbers here; the zone is the bridge's
// business.
QDateTime naiveDateTime(qint32 date, qint32 time, qint32 ms)
{
    return QDateTime(QDate(date / 10000, (date / 100) % 100, date % 100),
        QTime(time / 10000, (time / 100) % 100, time % 100, ms), Qt::UTC);
}

struct Stream
{
    bool active = false;
    int generation = 0;
    QDateTime start;
    int direction = 1;
    int index = 0;
    Clock::time_point nextDue;
};

class SimSource: public Dorn_stream_source
{
public:
    SimSource():
        m_id(g_nextSourceId++),
        m_scenario(DornSimScenario::load())
    {
        log("create");
    }

    ~SimSource() override
    {
        stopThreads();
        log("destroy");
    }

    void connect(const DornConnectInfo *info) override
    {
        log(QStringLiteral("connect host=%1 port=%2 login=%3 password=%4 live=%5")
                .arg(info->host).arg(info->port).arg(info->login, info->password).arg(int(info->live)).toUtf8());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_live = info->live != 0;
        }
        startThreads();
        switch (m_scenario.login) {
        case DornSimScenario::Login::Ok:
            schedule(m_scenario.loginDelayMs, [this]() {
                deliverResult(RESULT_LOGIN, 1);
                if (m_scenario.errorAfterMs >= 0)
                    schedule(m_scenario.errorAfterMs, [this]() { deliverError(); });
            });
            break;
        case DornSimScenario::Login::Error:
            schedule(m_scenario.loginDelayMs, [this]() { deliverError(); });
            break;
        case DornSimScenario::Login::Never:
            break;
        }
    }

    void disconnect() override
    {
        log("disconnect");
        if (m_scenario.disconnectCallback && m_threadsRunning) {
            // A library that says goodbye through the callback and waits for it.
            auto done = std::make_shared<std::atomic<bool>>(false);
            schedule(0, [this, done]() {
                deliverResult(RESULT_DISCONNECTED, 0);
                *done = true;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_wake.notify_all();
            });
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_wake.wait_for(lock, std::chrono::seconds(3), [&]() { return done->load(); })) {
                lock.unlock();
                log("disconnect callback timed out");
            }
        }
        if (m_scenario.releaseJoins)
            askThreadsToStop();
        else
            stopThreads();
        log("disconnect done");
    }

    void release() override
    {
        log("release");
        stopThreads();
    }

    void setVideoCallback(DornVideoCallback callback, quint64 userValue) override
    {
        log("setVideoCallback");
        m_videoCallback = callback;
        m_videoUser = userValue;
    }

    void setResultCallback(DornResultCallback callback, quint64 userValue) override
    {
        log("setResultCallback");
        m_resultCallback = callback;
        m_resultUser = userValue;
    }

    void openChannel(qint32 mask) override
    {
        log("openChannel " + QByteArray::number(mask));
        if (mask & m_scenario.failingChannels) {
            schedule(m_scenario.channelDelayMs, [this]() { deliverError(); });
            return;
        }
        schedule(m_scenario.channelDelayMs, [this, mask]() {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_channels |= mask;
                if (m_live && !m_stream.active) {
                    beginStreamLocked(naiveDateTime(m_scenario.startDate, m_scenario.startTime, m_scenario.startMs), 1);
                    m_stream.active = true;
                }
                m_wake.notify_all();
            }
            deliverResult(RESULT_OPEN_VIDEO, 1);
        });
    }

    void closeChannel(qint32 mask) override
    {
        log("closeChannel " + QByteArray::number(mask));
        schedule(m_scenario.channelDelayMs, [this, mask]() {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_channels &= ~mask;
            }
            deliverResult(RESULT_CLOSE_VIDEO, 1);
        });
    }

    void aliveCheck() override
    {
        log("aliveCheck");
        schedule(m_scenario.resultDelayMs, [this]() { deliverResult(RESULT_ALIVECHK, m_scenario.aliveAnswer); });
    }

    void requestRecordRange() override
    {
        log("requestRecordRange");
        schedule(m_scenario.resultDelayMs, [this]() { deliverResult(RESULT_REC_DATE_TIME, 1); });
    }

    void getRecordRange(qint32 *firstDate, qint32 *firstTime, qint32 *lastDate, qint32 *lastTime) override
    {
        log("getRecordRange");
        *firstDate = m_scenario.rangeFirstDate;
        *firstTime = m_scenario.rangeFirstTime;
        *lastDate = m_scenario.rangeLastDate;
        *lastTime = m_scenario.rangeLastTime;
    }

    void requestMonthInfo(qint32 month) override
    {
        log("requestMonthInfo " + QByteArray::number(month));
        schedule(m_scenario.resultDelayMs, [this]() { deliverResult(RESULT_REC_INFO_MONTH, 1); });
    }

    qint32 getMonthInfo(qint32 month) override
    {
        log("getMonthInfo " + QByteArray::number(month));
        return m_scenario.monthInfoBase + month;
    }

    void requestDayTable(qint32 day) override
    {
        log("requestDayTable " + QByteArray::number(day));
        const qint32 value = day == m_scenario.failingDay ? 0 : 1;
        schedule(m_scenario.resultDelayMs, [this, value]() { deliverResult(RESULT_REC_TIME_TABLE, value); });
    }

    void getDayTable(qint32 day, quint8 *table) override
    {
        log("getDayTable " + QByteArray::number(day));
        for (int i = 0; i < kDornDayTableSize; ++i)
            table[i] = dornSimDayTableByte(day, i);
    }

    void searchPlay(qint32 mode, qint32 flag, qint32 date, qint32 time, qint32 thumbnail) override
    {
        log("searchPlay " + QByteArray::number(mode) + ' ' + QByteArray::number(flag) + ' ' + QByteArray::number(date)
            + ' ' + QByteArray::number(time) + ' ' + QByteArray::number(thumbnail));
        int generation;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stream.active = false;
            generation = ++m_stream.generation;
            if (mode != DornSearchStop)
                beginStreamLocked(naiveDateTime(date, time, 0), mode == DornSearchBackward ? -1 : 1);
        }
        const bool stream = mode != DornSearchStop;
        // Answered at once inside the video callback: the delivery in
        // progress is the caller's own.
        const bool insideDelivery = m_scenario.answerOnCallingThread && t_videoThread;
        schedule(m_scenario.resultDelayMs, [this, generation, stream, insideDelivery]() {
            if (!insideDelivery) {
                // No frame of an older request may follow the answer.
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&]() { return m_delivering < 0 || m_delivering >= generation || m_stopping; });
            }
            deliverResult(RESULT_SEARCH_PLAY, 1);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (stream && m_stream.generation == generation) {
                m_stream.active = true;
                m_stream.nextDue = Clock::now();
                m_wake.notify_all();
            }
        });
    }

private:
    void log(const QByteArray &call) { logCall(m_scenario.logPath, QByteArray::number(m_id) + ' ' + call); }

    void beginStreamLocked(const QDateTime &start, int direction)
    {
        m_stream.start = start;
        m_stream.direction = direction;
        m_stream.index = 0;
        m_stream.nextDue = Clock::now();
    }

    void deliverResult(qint32 code, qint32 value, const qint32 *detail = nullptr)
    {
        if (!m_resultCallback)
            return;
        DornResult result;
        result.code = code;
        result.value = value;
        result.detail = detail;
        m_resultCallback(&result, m_resultUser);
    }

    void deliverError()
    {
        deliverResult(RESULT_ERROR, 0, m_scenario.hasErrorDetail ? &m_scenario.errorDetail : nullptr);
    }

    void schedule(int delayMs, std::function<void()> action)
    {
        if (m_scenario.answerOnCallingThread) {
            action();
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.emplace(Clock::now() + std::chrono::milliseconds(qMax(0, delayMs)), std::move(action));
        m_wake.notify_all();
    }

    void startThreads()
    {
        if (m_threadsRunning)
            return;
        m_threadsRunning = true;
        m_resultThread = std::thread([this]() { resultLoop(); });
        m_videoThread = std::thread([this]() { videoLoop(); });
    }

    void askThreadsToStop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
    }

    void stopThreads()
    {
        if (!m_threadsRunning)
            return;
        askThreadsToStop();
        m_resultThread.join();
        m_videoThread.join();
        m_threadsRunning = false;
    }

    void resultLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (m_events.empty()) {
                m_wake.wait(lock);
                continue;
            }
            auto first = m_events.begin();
            if (first->first > Clock::now()) {
                m_wake.wait_until(lock, first->first);
                continue;
            }
            std::function<void()> action = std::move(first->second);
            m_events.erase(first);
            lock.unlock();
            action();
            lock.lock();
        }
    }

    void videoLoop()
    {
        t_videoThread = true;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            const bool limited = m_scenario.frameLimit >= 0 && m_stream.index >= m_scenario.frameLimit;
            if (!m_stream.active || m_channels == 0 || limited) {
                m_wake.wait(lock);
                continue;
            }
            if (m_stream.nextDue > Clock::now()) {
                m_wake.wait_until(lock, m_stream.nextDue);
                continue;
            }
            const int generation = m_stream.generation;
            const int index = m_stream.index++;
            const qint64 stepMs = 1000 / m_scenario.rate;
            const QDateTime at = m_stream.start.addMSecs(qint64(m_stream.direction) * index * stepMs);
            m_stream.nextDue += std::chrono::milliseconds(stepMs);
            const qint32 channels = m_channels;
            m_delivering = generation;
            lock.unlock();
            if (index == 0 && m_scenario.badFrames)
                deliverBadFrames(at);
            if (index == 0 && m_scenario.badTimes)
                deliverBadTimes(at, channels);
            for (int channel = 0; channel < 31; ++channel) {
                if (channels & (1 << channel))
                    deliverFrame(at, index, channel);
            }
            lock.lock();
            m_delivering = -1;
            m_wake.notify_all();
        }
    }

    void fillTimes(DornVideoFrame &frame, const QDateTime &at) const
    {
        const QDate date = at.date();
        const QTime time = at.time();
        frame.date = date.year() * 10000 + date.month() * 100 + date.day();
        frame.time = time.hour() * 10000 + time.minute() * 100 + time.second();
        frame.milliseconds = time.msec();
    }

    void deliverBadFrames(const QDateTime &at)
    {
        if (!m_videoCallback)
            return;
        // Exactly as long as stated, so a read past the end is caught.
        std::unique_ptr<quint8[]> tiny(new quint8[3]{0, 0, 1});
        DornVideoFrame frame;
        frame.data = tiny.get();
        frame.size = 3;
        frame.width = m_scenario.sizes.first().first;
        frame.height = m_scenario.sizes.first().second;
        fillTimes(frame, at);
        m_videoCallback(&frame, m_videoUser);
        frame.size = -1;
        m_videoCallback(&frame, m_videoUser);
    }

    void deliverBadTimes(const QDateTime &at, qint32 channels)
    {
        int channel = 0;
        while (channel < 30 && !(channels & (1 << channel)))
            ++channel;
        const qint32 year = at.date().year();
        const qint32 goodTime = at.time().hour() * 10000 + at.time().minute() * 100 + at.time().second();
        const struct
        {
            qint32 date;
            qint32 time;
            qint32 ms;
        } bad[] = {{year * 10000 + 230, goodTime, 0}, {year * 10000 + 101, 250000, 0}, {year * 10000 + 101, 0, 1000}};
        for (const auto &b: bad) {
            const std::vector<quint8> data = dornSimRawFrame(m_scenario.pBytes, 0x41);
            DornVideoFrame frame;
            frame.data = data.data();
            frame.size = qint32(data.size());
            frame.channel = quint8(channel);
            frame.width = m_scenario.sizes.first().first;
            frame.height = m_scenario.sizes.first().second;
            frame.date = b.date;
            frame.time = b.time;
            frame.milliseconds = b.ms;
            frame.streamInfo = quint8(m_scenario.streamInfo);
            if (m_videoCallback)
                m_videoCallback(&frame, m_videoUser);
        }
    }

    void deliverFrame(const QDateTime &at, int index, int channel)
    {
        if (!m_videoCallback)
            return;
        const int gopIndex = index / m_scenario.gop;
        const int inGop = index % m_scenario.gop;
        const QPair<int, int> size = m_scenario.sizes[gopIndex % m_scenario.sizes.size()];
        std::vector<quint8> data;
        if (m_scenario.pcmFrames) {
            data = inGop == 0 ? dornSimIdrPicture(size.first, size.second) : dornSimSkipPicture(size.first, size.second, inGop);
        } else {
            data = dornSimRawFrame(inGop == 0 ? m_scenario.idrBytes : m_scenario.pBytes,
                inGop != 0 ? 0x41 : m_scenario.spsFrames ? 0x67 : 0x65);
        }
        DornVideoFrame frame;
        frame.data = data.data();
        frame.size = qint32(data.size());
        frame.channel = quint8(channel);
        frame.width = size.first;
        frame.height = size.second;
        fillTimes(frame, at);
        frame.streamInfo = quint8(m_scenario.streamInfo);
        m_videoCallback(&frame, m_videoUser);
    }

    const int m_id;
    const DornSimScenario m_scenario;

    DornVideoCallback m_videoCallback = nullptr;
    quint64 m_videoUser = 0;
    DornResultCallback m_resultCallback = nullptr;
    quint64 m_resultUser = 0;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<Clock::time_point, std::function<void()>> m_events;
    Stream m_stream;
    qint32 m_channels = 0;
    bool m_live = false;
    bool m_stopping = false;
    // Generation of the stream whose frame is being delivered; -1 none.
    int m_delivering = -1;

    bool m_threadsRunning = false;
    std::thread m_resultThread;
    std::thread m_videoThread;
};

// For the start-up failure test: the process is left without descriptors.
__attribute__((constructor)) void exhaustDescriptorsOnLoad()
{
    if (!DornSimScenario::load().exhaustDescriptors)
        return;
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) void create_dorn_source(Dorn_stream_source **source)
{
    *source = new SimSource();
}

extern "C" __attribute__((visibility("default"))) void destroy_dorn_source(Dorn_stream_source **source)
{
    SimSource *sim = static_cast<SimSource *>(*source);
    delete sim;
}

#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

// The simulated DVR's behaviour, read from "key=value" lines of the file the
// environment variable kDornSimScenarioVariable names. Unknown keys are
// ignored; a missing file gives the defaults.
struct DornSimScenario
{
    enum class Login { Ok, Never, Error };

    // Every call the library receives is appended here (nothing when empty).
    QString logPath;
    Login login = Login::Ok;
    int loginDelayMs = 10;
    // Detail of the RESULT_ERROR sent for login=error and errorAfter; none
    // gives a null detail.
    bool hasErrorDetail = true;
    qint32 errorDetail = qint32(0xEFFFFFFFu);
    // RESULT_ERROR this long after a successful login; -1 never.
    int errorAfterMs = -1;
    // pcm: decodable pictures; raw: start code, NAL header and filler.
    bool pcmFrames = false;
    int idrBytes = 1000;
    int pBytes = 200;
    // raw IDR frames start with a sequence parameter set NAL instead.
    bool spsFrames = false;
    // Picture sizes, one per group of pictures, cycling.
    QList<QPair<int, int>> sizes = {{704, 576}};
    int gop = 5;
    int rate = 25;
    // Frames per channel of each stream; -1 without limit.
    int frameLimit = -1;
    // Live streams start here.
    qint32 startDate = 20240131;
    qint32 startTime = 123456;
    qint32 startMs = 789;
    int streamInfo = 3;
    int resultDelayMs = 10;
    int channelDelayMs = 10;
    // openChannel of a mask with any of these channels answers RESULT_ERROR
    // (with the error detail) and opens nothing.
    qint32 failingChannels = 0;
    qint32 monthInfoBase = 1000;
    // requestDayTable of this day answers with value 0.
    qint32 failingDay = -1;
    qint32 rangeFirstDate = 20240101;
    qint32 rangeFirstTime = 0;
    qint32 rangeLastDate = 20240131;
    qint32 rangeLastTime = 235959;
    qint32 aliveAnswer = 1;
    // Each stream starts with a 3-byte frame and one of size -1.
    bool badFrames = false;
    // Each stream starts with three frames whose date, time or milliseconds
    // name nothing (February 30th, hour 25, 1000 ms).
    bool badTimes = false;
    // disconnect delivers RESULT_DISCONNECTED from the library's thread and
    // waits (up to 3 s) until the callback has returned.
    bool disconnectCallback = false;
    // disconnect only tells the library's threads to stop; release waits
    // until they have (callbacks under way included).
    bool releaseJoins = false;
    // Every answer is delivered inside the call that asks for it, on the
    // calling thread, without delay (a login inside connect, a channel's
    // answer inside openChannel, ...).
    bool answerOnCallingThread = false;
    // At load, descriptors are opened until the process has none left.
    bool exhaustDescriptors = false;

    static DornSimScenario load();
};

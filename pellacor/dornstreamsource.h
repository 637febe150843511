#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

// The DVR maker's stream-source library, "libdorn_stream_source_mr.so", as the
// bridge sees it. The library is loaded at start (see dornlibrary.h); these
// declarations are the contract between the bridge and any build of it.
//
// The library calls back on threads of its own. After disconnect() has
// returned no callback of that source may run any more.

// Handed to Dorn_stream_source::connect; the source copies what it keeps.
struct DornConnectInfo
{
    QString host;
    qint32 port = 0;
    QString login;
    QString password;
    // 1 live, 0 archive.
    quint8 live = 0;
};

// Handed to the video callback; data stays valid until the callback returns.
struct DornVideoFrame
{
    // H.264, starting with a 4-byte start code.
    const quint8 *data = nullptr;
    qint32 size = 0;
    quint8 channel = 0;
    qint32 width = 0;
    qint32 height = 0;
    // Local date as YYYYMMDD and time as HHMMSS.
    qint32 date = 0;
    qint32 time = 0;
    qint32 milliseconds = 0;
    // Low 4 bits used.
    quint8 streamInfo = 0;
};

// Handed to the result callback; detail may be null.
struct DornResult
{
    qint32 code = 0;
    qint32 value = 0;
    const qint32 *detail = nullptr;
};

enum DornResultCode
{
    RESULT_CONNECT = 0,
    RESULT_LOGIN = 1,
    RESULT_ERROR = 2,
    RESULT_ALIVECHK = 7,
    RESULT_SEARCH_PLAY = 8,
    RESULT_REC_TIME_TABLE = 9,
    RESULT_REC_INFO_MONTH = 10,
    RESULT_REC_DATE_TIME = 15,
    RESULT_OPEN_VIDEO = 19,
    RESULT_CLOSE_VIDEO = 20,
    RESULT_OPEN_AUDIO = 21,
    RESULT_CLOSE_AUDIO = 22,
    RESULT_DISCONNECTED = 25,
};

// The detail of a RESULT_ERROR that means the login is gone.
constexpr quint32 kDornErrorLoginLost = 0xEFFFFFFFu;
// Size of the table Dorn_stream_source::getDayTable fills.
constexpr int kDornDayTableSize = 24000;

// Modes of Dorn_stream_source::searchPlay.
enum DornSearchMode
{
    DornSearchForward = 0,
    DornSearchBackward = 1,
    DornSearchStop = 4,
};

using DornVideoCallback = void (*)(const DornVideoFrame *frame, quint64 userValue);
using DornResultCallback = void (*)(const DornResult *result, quint64 userValue);

// One DVR connection. Requests answer asynchronously through the result
// callback (the answer's code is given beside each request); a success answer
// carries value 1.
class Dorn_stream_source
{
public:
    // Answer: RESULT_LOGIN.
    virtual void connect(const DornConnectInfo *info) = 0;
    virtual void disconnect() = 0;
    // Called before destroy_dorn_source.
    virtual void release() = 0;
    virtual void setVideoCallback(DornVideoCallback callback, quint64 userValue) = 0;
    virtual void setResultCallback(DornResultCallback callback, quint64 userValue) = 0;
    // Answers: RESULT_OPEN_VIDEO, RESULT_CLOSE_VIDEO.
    virtual void openChannel(qint32 channelMask) = 0;
    virtual void closeChannel(qint32 channelMask) = 0;
    // Answer: RESULT_ALIVECHK, value 0 when the DVR is gone.
    virtual void aliveCheck() = 0;
    // Answer: RESULT_REC_DATE_TIME; then getRecordRange reads it.
    virtual void requestRecordRange() = 0;
    virtual void getRecordRange(qint32 *firstDate, qint32 *firstTime, qint32 *lastDate, qint32 *lastTime) = 0;
    // Answer: RESULT_REC_INFO_MONTH; then getMonthInfo (month + 1) reads it.
    virtual void requestMonthInfo(qint32 month) = 0;
    virtual qint32 getMonthInfo(qint32 month) = 0;
    // Answer: RESULT_REC_TIME_TABLE; then getDayTable fills kDornDayTableSize bytes.
    virtual void requestDayTable(qint32 day) = 0;
    virtual void getDayTable(qint32 day, quint8 *table) = 0;
    // Answer: RESULT_SEARCH_PLAY. flag is 1, or 0 with DornSearchStop;
    // thumbnail is 1 for a single-picture request.
    virtual void searchPlay(qint32 mode, qint32 flag, qint32 date, qint32 time, qint32 thumbnail) = 0;

protected:
    // Destroyed through destroy_dorn_source only.
    virtual ~Dorn_stream_source() = default;
};

// The library's two C functions. destroy_dorn_source leaves the pointer as it
// is; the caller forgets it.
using DornCreateFunction = void (*)(Dorn_stream_source **source);
using DornDestroyFunction = void (*)(Dorn_stream_source **source);

// The names the library exports.
constexpr const char kDornLibraryName[] = "libdorn_stream_source_mr.so";
constexpr const char kDornCreateSymbol[] = "create_dorn_source";
constexpr const char kDornDestroySymbol[] = "destroy_dorn_source";

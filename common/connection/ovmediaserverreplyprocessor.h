#pragma once

#include <QtCore/QByteArray>
#include <QtGui/QImage>
#include <QtGui/QVector3D>

#include "api/serializer/ovbusinessactiondata.h"
#include "connection/ovabstractconnection.h"
#include "connection/ovmediaserverreplies.h"
#include "devices/ovptzspacemapper.h"
#include "foundation/ovtimeperiod.h"

// Reads the reply of one media-server request by its request object
// (OvMediaServerConnection::RequestObject) and reports it through the
// finished signal of the value's type, then deletes itself. Used by one
// thread only (see OvAbstractReplyProcessor).
//
// Forms: JSON with the value under "reply" (storage status and space, PTZ
// space mapper, time, camera diagnostics; unreadable: status 1); tagged
// elements (statistics, PTZ position, camera search); text lines (camera
// parameters); binary (recorded periods, events log, image; undecodable:
// status -1). A failed transfer keeps its status with the empty value.
// PTZ moves and camera additions report finished(status, handle) only.
class OvMediaServerReplyProcessor: public OvAbstractReplyProcessor
{
    Q_OBJECT

public:
    explicit OvMediaServerReplyProcessor(int object);
    ~OvMediaServerReplyProcessor() override;

    // The trimmed content of the first <tag>...</tag> at or after *position
    // (0 without one); *position then points just past the closing tag. A
    // missing element gives an empty result and leaves *position alone.
    static QByteArray extractXmlBody(const QByteArray &body, const QByteArray &tag, int *position = nullptr);

    // The binary events log: a count and records of little-endian 32-bit
    // fields with two packed parameter texts each. False, with records
    // emptied, for a count out of range or a record that overruns the body.
    // A body under 4 bytes is an empty log.
    static bool readEventsLog(const QByteArray &body, OvBusinessActionDataList *records);

    // Largest width or height of an image reply; a larger one is refused
    // before it is decoded.
    static constexpr int kMaxImageSide = 16384;
    // Most records an events log may announce.
    static constexpr int kMaxEventsLogRecords = 10000000;

signals:
    void finished(int status, const OvStorageStatusReply &reply, int handle);
    void finished(int status, const OvStorageSpaceReply &reply, int handle);
    void finished(int status, const OvTimePeriodList &reply, int handle);
    void finished(int status, const OvStatisticsReply &reply, int handle);
    void finished(int status, const OvPtzSpaceMapper &reply, int handle);
    void finished(int status, const QVector3D &reply, int handle);
    void finished(int status, const OvStringVariantPairList &reply, int handle);
    void finished(int status, const OvStringBoolPairList &reply, int handle);
    void finished(int status, const OvTimeReply &reply, int handle);
    void finished(int status, const OvCameraDiagnosticsReply &reply, int handle);
    void finished(int status, const OvCamerasFoundInfoList &reply, int handle);
    void finished(int status, const OvBusinessActionDataListPtr &reply, int handle);
    void finished(int status, const QImage &reply, int handle);

public slots:
    void processReply(const OvHTTPRawResponse &response, int handle) override;

private:
    void processReplyByObject(const OvHTTPRawResponse &response, int handle);
    void processTimePeriods(const OvHTTPRawResponse &response, int handle);
    void processStatistics(const OvHTTPRawResponse &response, int handle);
    void processPtzPosition(const OvHTTPRawResponse &response, int handle);
    void processParamValues(const OvHTTPRawResponse &response, int handle);
    void processParamResults(const OvHTTPRawResponse &response, int handle);
    void processCameraSearch(const OvHTTPRawResponse &response, int handle);
    void processEventsLog(const OvHTTPRawResponse &response, int handle);
    void processImage(const OvHTTPRawResponse &response, int handle);
};

// Fills the record's event and action parameters from their packed texts.
// Defined with the business parameter records
// (business/ovmediaservereventslog.cpp).
void ovUnpackEventsLogParams(OvBusinessActionData *record, const QByteArray &packedEventParams,
                             const QByteArray &packedActionParams);

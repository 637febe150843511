/*
 * Decodes the body of a finished request according to the request object and emits the result with
 * the status and handle. processReply is the entry: it dispatches once to a JSON, tagged-text,
 * line or binary reader, and then schedules the processor's deletion. The readers share a pattern:
 * start from an empty value, decode only when the transfer status is 0, and emit once at the end
 * whatever happened, so a waiting caller is answered on failure too. Binary readers can turn a
 * good transfer status into -1 when they refuse the body. No state is kept between replies.
 */
#include "connection/ovmediaserverreplyprocessor.h"

#include <QtCore/QBuffer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QtEndian>
#include <QtGui/QImageReader>

#include "connection/ovmediaserverconnection.h"
#include "foundation/ovlog.h"

namespace {

typedef OvMediaServerConnection Connection;

// The log opens with one 32-bit record count, and the first record follows directly.
const int kEventsLogHeaderBytes = 4;
// Leading value, action type, rule id, aggregation count and the two lengths.
const int kEventsLogRecordFixedBytes = 24;

// Each byte becomes one character, so no input fails to decode. The parameter lines further down
// are read as UTF-8 instead.
QString latin1(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

// A missing element or text that is no number gives 0.0, so callers cannot tell either from a real
// zero.
double elementDouble(const QByteArray &body, const char *tag, int *position = nullptr)
{
    return OvMediaServerReplyProcessor::extractXmlBody(body, tag, position).toDouble();
}

int elementInt(const QByteArray &body, const char *tag)
{
    return OvMediaServerReplyProcessor::extractXmlBody(body, tag).toInt();
}

// The 64-bit form is for figures that may exceed an int, such as interface traffic; unreadable
// text gives 0 here as well.
qint64 elementInt64(const QByteArray &body, const char *tag)
{
    return OvMediaServerReplyProcessor::extractXmlBody(body, tag).toLongLong();
}

QString elementText(const QByteArray &body, const char *tag)
{
    return latin1(OvMediaServerReplyProcessor::extractXmlBody(body, tag));
}

// Reads byte-wise through a uchar pointer, so the position need not be aligned, which matters
// after a text of odd length. The caller must have checked that four bytes are left.
qint32 readInt32(const char *data)
{
    return qFromLittleEndian<qint32>(reinterpret_cast<const uchar *>(data));
}

// Reads one record at *offset; false when it would overrun the body.
bool readEventsLogRecord(const QByteArray &body, qint64 *offset, OvBusinessActionData *record)
{
    // Sizes and positions are 64-bit, so adding a length taken from the body cannot overflow.
    const qint64 size = body.size();
    const char *data = body.constData();
    qint64 pos = *offset;
    // Covers the five leading fields and the second length, so the reads down to pos + 16 need no
    // further check. Example: a record at offset 4 with texts of 5 and 3 bytes has its fields at 4
    // to 23, the event text at 24 to 28, the second length at 29 to 32 and the action text at 33
    // to 35; the next record starts at 36.
    if (size - pos < kEventsLogRecordFixedBytes)
        return false;
    const qint32 leadingValue = readInt32(data + pos);
    const qint32 actionType = readInt32(data + pos + 4);
    const qint32 ruleId = readInt32(data + pos + 8);
    const qint32 aggregationCount = readInt32(data + pos + 12);
    const qint32 eventParamsLength = readInt32(data + pos + 16);
    pos += 20;
    // The second length field must still fit after the event parameters.
    if (eventParamsLength < 0 || eventParamsLength > size - pos - 4)
        return false;
    // Points into the body without copying, so the piece is valid only while the body lives and is
    // unchanged.
    const QByteArray eventParams = QByteArray::fromRawData(data + pos, eventParamsLength);
    pos += eventParamsLength;
    const qint32 actionParamsLength = readInt32(data + pos);
    pos += 4;
    // Comparing with the bytes left, rather than adding the length to pos first, also accepts a
    // text that ends exactly at the end of the body.
    if (actionParamsLength < 0 || actionParamsLength > size - pos)
        return false;
    const QByteArray actionParams = QByteArray::fromRawData(data + pos, actionParamsLength);
    pos += actionParamsLength;

    // The record is filled only after both lengths have passed, so a refused record stays
    // untouched and *offset does not move.
    record->setLeadingValue(leadingValue);
    record->setActionType(OvBusiness::ActionType(actionType));
    record->setBusinessRuleId(ruleId);
    record->setAggregationCount(aggregationCount);
    // fromRawData pieces: the unpackers copy what they keep.
    ovUnpackEventsLogParams(record, eventParams, actionParams);
    *offset = pos;
    return true;
}

// The JSON reply of T; the readers of the records are declared after the
// base's template, so they are named here.
template <class T>
void processJson(OvMediaServerReplyProcessor *processor, const OvHTTPRawResponse &response, int handle)
{
    OvAbstractReplyProcessor::processJsonReply<T>(processor, response, handle,
                                                  [](const QVariant &json, T *target) {
                                                      return OvJson::deserialize(json, target);
                                                  });
}

} // namespace

OvMediaServerReplyProcessor::OvMediaServerReplyProcessor(int object):
    OvAbstractReplyProcessor(object)
{
}

OvMediaServerReplyProcessor::~OvMediaServerReplyProcessor() = default;

// A plain text search and no XML parser: an opening tag with attributes is not found, entities are
// not decoded, and the first closing tag of that name ends the element even if elements of the
// same name are nested. Example: in "<a> 7 </a><a>8</a>" the first call from 0 returns "7" and
// sets *position to 10, the next returns "8" and sets it to 18, and a third returns an empty
// result.
QByteArray OvMediaServerReplyProcessor::extractXmlBody(const QByteArray &body, const QByteArray &tag, int *position)
{
    const QByteArray openTag = '<' + tag + '>';
    const QByteArray closeTag = "</" + tag + '>';
    const int start = body.indexOf(openTag, position ? *position : 0);
    if (start < 0)
        return QByteArray();
    const int contentStart = start + openTag.size();
    const int end = body.indexOf(closeTag, contentStart);
    if (end < 0)
        return QByteArray();
    // Moves on only after a complete element. Since a miss leaves the position where it was, a
    // loop over siblings must stop at an empty result or it would repeat the same search for ever.
    if (position)
        *position = end + closeTag.size();
    return body.mid(contentStart, end - contentStart).trimmed();
}

bool OvMediaServerReplyProcessor::readEventsLog(const QByteArray &body, OvBusinessActionDataList *records)
{
    // Emptied first, so records from an earlier use of the list never show through, on any return
    // path.
    records->clear();
    if (body.size() < kEventsLogHeaderBytes)
        return true;
    const qint32 count = readInt32(body.constData());
    // Every record takes at least its fixed part, so the body bounds the count
    // before anything is allocated.
    const qint64 fitting = (qint64(body.size()) - kEventsLogHeaderBytes) / kEventsLogRecordFixedBytes;
    // Example: a body of 52 bytes has room for (52 - 4) / 24 = 2 records, so a count of 3 is
    // refused here without a resize.
    if (count < 0 || count > kMaxEventsLogRecords || count > fitting)
        return false;

    // Created up front and filled in place, which saves copying each record into the list.
    records->resize(count);
    qint64 offset = kEventsLogHeaderBytes;
    for (int i = 0; i < count; ++i) {
        // Each call advances offset to the next record, so the order of reading is fixed. One bad
        // record discards those already read; bytes after the last announced record are not looked
        // at.
        if (!readEventsLogRecord(body, &offset, &(*records)[i])) {
            records->clear();
            return false;
        }
    }
    return true;
}

void OvMediaServerReplyProcessor::processReply(const OvHTTPRawResponse &response, int handle)
{
    processReplyByObject(response, handle);
    // Deferred deletion: the object must survive until the emit and this call have returned, and
    // goes when control is back in the event loop. It also runs for an object that the dispatch
    // does not know.
    deleteLater();
}

void OvMediaServerReplyProcessor::processReplyByObject(const OvHTTPRawResponse &response, int handle)
{
    // Each case must lead to the finished signal whose value type the caller's slot expects for
    // that request. A new request object needs a case here, since the default emits nothing.
    switch (object()) {
    case Connection::StorageStatusObject:
        processJson<OvStorageStatusReply>(this, response, handle);
        break;
    case Connection::StorageSpaceObject:
        processJson<OvStorageSpaceReply>(this, response, handle);
        break;
    case Connection::TimePeriodsObject:
        processTimePeriods(response, handle);
        break;
    case Connection::StatisticsObject:
        processStatistics(response, handle);
        break;
    case Connection::PtzSpaceMapperObject:
        processJson<OvPtzSpaceMapper>(this, response, handle);
        break;
    case Connection::PtzGetPosObject:
        processPtzPosition(response, handle);
        break;
    case Connection::PtzMoveToObject:
    case Connection::PtzStopObject:
    case Connection::PtzContinuousMoveObject:
    case Connection::CameraAddObject:
        emitFinished(this, response.status, handle);
        break;
    case Connection::GetParamsObject:
        processParamValues(response, handle);
        break;
    case Connection::SetParamsObject:
        processParamResults(response, handle);
        break;
    case Connection::TimeObject:
        processJson<OvTimeReply>(this, response, handle);
        break;
    case Connection::CameraSearchObject:
        processCameraSearch(response, handle);
        break;
    case Connection::EventLogObject:
        processEventsLog(response, handle);
        break;
    case Connection::ImageObject:
        processImage(response, handle);
        break;
    case Connection::CameraDiagnosticsObject:
        processJson<OvCameraDiagnosticsReply>(this, response, handle);
        break;
    default:
        break;
    }
}

void OvMediaServerReplyProcessor::processTimePeriods(const OvHTTPRawResponse &response, int handle)
{
    int status = response.status;
    OvTimePeriodList periods;
    if (status == 0) {
        const QByteArray &body = response.msgBody;
        // The prefix marks a packed list. "BIN" alone is a valid empty list with status 0, while a
        // completely empty body lacks the prefix and gives -1.
        if (!body.startsWith("BIN")) {
            qWarning("OvMediaServerConnection: unexpected message received.");
            status = -1;
        } else if (body.size() > 3 && !periods.decode(body.constData() + 3, body.size() - 3)) {
            // An empty list packs to nothing, so only a non-empty remainder can be damaged.
            ovWarning(QStringLiteral("Invalid packed time periods in the reply. Ignoring"));
            // Drops whatever the decoder had stored, so a failed status always comes with an empty
            // list.
            periods.clear();
            status = -1;
        }
    }
    emitFinished(this, status, periods, handle);
}

void OvMediaServerReplyProcessor::processStatistics(const OvHTTPRawResponse &response, int handle)
{
    OvStatisticsReply reply;
    if (response.status == 0) {
        const QByteArray &body = response.msgBody;
        // The enclosing element is cut out first, so that "load" is looked up only inside
        // "cpuinfo". The CPU and RAM entries are added even when their elements are missing, with
        // the value 0.
        reply.statistics.append(OvStatisticsData(QStringLiteral("CPU"), elementDouble(extractXmlBody(body, "cpuinfo"), "load"),
                                                 OvStatisticsData::CpuDevice, 0));
        reply.statistics.append(OvStatisticsData(QStringLiteral("RAM"), elementDouble(extractXmlBody(body, "memory"), "usage"),
                                                 OvStatisticsData::RamDevice, 0));

        const QByteArray storages = extractXmlBody(body, "storages");
        int position = 0;
        // position counts within the extracted storages text and carries the search from one
        // storage to the next; the first empty result ends the loop.
        for (QByteArray storage = extractXmlBody(storages, "storage", &position); !storage.isEmpty();
             storage = extractXmlBody(storages, "storage", &position)) {
            reply.statistics.append(OvStatisticsData(elementText(storage, "url"), elementDouble(storage, "usage"),
                                                     OvStatisticsData::StorageDevice, 0));
        }

        const QByteArray network = extractXmlBody(body, "network");
        // The search now runs over another text, so the old position would skip interfaces.
        position = 0;
        for (QByteArray networkInterface = extractXmlBody(network, "interface", &position); !networkInterface.isEmpty();
             networkInterface = extractXmlBody(network, "interface", &position)) {
            const qint64 max = elementInt64(networkInterface, "max");
            // A missing or unreadable maximum also reads as 0. Such an interface is left out, as
            // its load would be a division by zero.
            if (max == 0)
                continue;
            // Example: in 20, out 50 and max 100 give a load of 0.5. Both numbers are converted to
            // double before dividing, as integer division would give 0.
            const qint64 load = qMax(elementInt64(networkInterface, "in"), elementInt64(networkInterface, "out"));
            reply.statistics.append(OvStatisticsData(elementText(networkInterface, "name"), double(load) / double(max),
                                                     OvStatisticsData::NetworkInterfaceDevice,
                                                     elementInt(networkInterface, "type")));
        }

        reply.updatePeriod = elementInt(extractXmlBody(body, "params"), "updatePeriod");
    }
    emitFinished(this, response.status, reply, handle);
}

void OvMediaServerReplyProcessor::processPtzPosition(const OvHTTPRawResponse &response, int handle)
{
    QVector3D position;
    if (response.status == 0) {
        const QByteArray &body = response.msgBody;
        // The three elements are searched in the whole body, wherever they stand. A missing one
        // gives 0 for that axis and does not change the status.
        position = QVector3D(float(elementDouble(body, "xPos")), float(elementDouble(body, "yPos")),
                             float(elementDouble(body, "zoomPos")));
    }
    emitFinished(this, response.status, position, handle);
}

void OvMediaServerReplyProcessor::processParamValues(const OvHTTPRawResponse &response, int handle)
{
    OvStringVariantPairList values;
    // An error page is no list of parameters.
    if (response.status == 0) {
        for (const QByteArray &line: response.msgBody.split('\n')) {
            // Splits at the first '=' only, so a value may contain more of them: "a=b=c" gives the
            // name "a" and the value "b=c".
            const int separator = line.indexOf('=');
            if (separator < 0) {
                // The invalid QVariant marks a name sent without a value; "name=" gives an empty
                // string instead, so the two stay distinguishable.
                values.append(qMakePair(QString::fromUtf8(line), QVariant()));
            } else {
                values.append(qMakePair(QString::fromUtf8(line.left(separator)),
                                        QVariant(QString::fromUtf8(line.mid(separator + 1)))));
            }
        }
    }
    emitFinished(this, response.status, values, handle);
}

void OvMediaServerReplyProcessor::processParamResults(const OvHTTPRawResponse &response, int handle)
{
    OvStringBoolPairList results;
    if (response.status == 0) {
        for (const QByteArray &line: response.msgBody.split('\n')) {
            // Here the outcome comes before the name: "ok:brightness" gives ("brightness", true),
            // and any other word before the colon gives false. The comparison is case-sensitive.
            // Lines without a colon, such as a blank last line, are skipped.
            const int separator = line.indexOf(':');
            if (separator < 0)
                continue;
            results.append(qMakePair(QString::fromUtf8(line.mid(separator + 1)), line.left(separator) == "ok"));
        }
    }
    emitFinished(this, response.status, results, handle);
}

void OvMediaServerReplyProcessor::processCameraSearch(const OvHTTPRawResponse &response, int handle)
{
    OvCamerasFoundInfoList cameras;
    if (response.status != 0) {
        // On failure the text of the "root" element goes to the log only; the caller gets the
        // status and an empty list.
        ovWarning(QStringLiteral("Camera search failed: %1.").arg(elementText(response.msgBody, "root")));
    } else {
        const QByteArray reply = extractXmlBody(response.msgBody, "reply");
        int position = 0;
        // Walks the resources in the order sent. The exists flag is read as a number, so a missing
        // element or a word in its place counts as not known to the server.
        for (QByteArray resource = extractXmlBody(reply, "resource", &position); !resource.isEmpty();
             resource = extractXmlBody(reply, "resource", &position)) {
            cameras.append(OvCamerasFoundInfo(elementText(resource, "url"), elementText(resource, "name"),
                                              elementText(resource, "manufacturer"),
                                              elementInt(resource, "exists") != 0));
        }
    }
    emitFinished(this, response.status, cameras, handle);
}

void OvMediaServerReplyProcessor::processEventsLog(const OvHTTPRawResponse &response, int handle)
{
    int status = response.status;
    // Allocated before the status is looked at, so the receiver gets a list object, possibly
    // empty, and no null pointer even on failure.
    OvBusinessActionDataListPtr records(new OvBusinessActionDataList());
    if (status == 0) {
        QElapsedTimer timer;
        timer.start();
        // A refused log has already been emptied by readEventsLog, so only the status needs
        // changing here.
        if (!readEventsLog(response.msgBody, records.data())) {
            qWarning("Invalid binary data for events log. Ignoring");
            // The transfer itself succeeded, so its status of 0 must be replaced for the caller to
            // notice the bad body.
            status = -1;
        } else if (response.msgBody.size() >= kEventsLogHeaderBytes) {
            qDebug("deserialize events log time=%lld msec", static_cast<long long>(timer.elapsed()));
        }
    }
    emitFinished(this, status, records, handle);
}

void OvMediaServerReplyProcessor::processImage(const OvHTTPRawResponse &response, int handle)
{
    int status = response.status;
    QImage image;
    if (status == 0) {
        QBuffer buffer;
        // The buffer shares the body's data and must be open for reading, and it must outlive the
        // reader that draws on it.
        buffer.setData(response.msgBody);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // The header's size, when the format has one, is checked before a
        // pixel is allocated; the decoded size is checked again.
        const QSize announced = reader.size();
        // Each side is limited on its own: 16384 x 16384 passes, 20000 x 100 is refused. A format
        // that does not tell its size gives an invalid size of -1 x -1, which passes here and
        // leaves the decision to the check after decoding.
        if (announced.width() > kMaxImageSide || announced.height() > kMaxImageSide) {
            ovWarning(QStringLiteral("Refused an image of %1x%2 pixels.").arg(announced.width()).arg(announced.height()));
            status = -1;
        } else {
            image = reader.read();
            if (image.width() > kMaxImageSide || image.height() > kMaxImageSide) {
                // The oversized picture is released, so the refusal is reported with a null image.
                image = QImage();
                status = -1;
            }
        }
    }
    emitFinished(this, status, image, handle);
}

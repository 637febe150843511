/*
 * Turns one raw reply of the central server into a typed result and reports it. The object number
 * given at construction selects the decoder in processReply, and most decoders run inside
 * decodeAndReport, which catches their exceptions and settles the status. Error text gathers in
 * m_errorText before the result is reported, so a receiver can read it from its slot. The text is
 * never cleared, and the processor schedules its own deletion at the end, so one processor serves
 * one reply.
 */
#include "connection/ovappserverreplyprocessor.h"

#include "devices/ovlayoutresource.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovuserresource.h"
#include "foundation/ovjson.h"
#include "foundation/ovlog.h"

namespace {

// Indexed by the enum's value, so both lists must change together and in the same order: Time is
// 10, and entry 10 is "time". A name missing here shifts the later ones and leaves a null pointer
// at the end.
const char *const kObjectNames[OvAppServerObject::Count] = {
    "camera", "cameraServerItem", "resource", "resourceType", "server", "user", "layout", "businessRule",
    "connect", "disconnect", "time", "email", "status", "disabled", "panic", "businessAction", "kvPair",
    "dumpdb", "restoredb", "setting", "testEmailSettings", "getfile", "putfile", "rmfile", "listdir",
    "resetBusinessRules"};

// Lists of different pointer types don't convert as a whole, so each item is converted to the base
// pointer that the shared finished signal carries.
template <class List>
OvResourceList toResourceList(const List &list)
{
    OvResourceList result;
    for (const auto &item: list)
        result.append(item);
    return result;
}

} // namespace

const char *appServerObjectName(int object)
{
    return object >= 0 && object < OvAppServerObject::Count ? kObjectNames[object] : nullptr;
}

// Returns an empty key when the header is absent, which processResources takes as nothing to set.
// For a folded "k1, k2" the last comma is at 2, the rest from 3 is " k2", and trimming gives "k2".
// A value without a comma is returned untrimmed.
QByteArray ovAuthKeyOfServerReply(const OvReplyHeaderList &headers)
{
    QByteArray key;
    for (const auto &header: headers) {
        if (header.first == "X-Halvern-AuthKey")
            key = header.second;
    }
    // Qt joins the values of a repeated header with ", "; the last one wins.
    const int comma = key.lastIndexOf(',');
    return comma >= 0 ? key.mid(comma + 1).trimmed() : key;
}

// The serializer is used unchecked and must not be null. A null resource factory is accepted, but
// then only the camera, resource and server objects fail to decode.
OvAppServerReplyProcessor::OvAppServerReplyProcessor(OvResourceFactory *resourceFactory,
                                                     OvApiSerializer *serializer, int object):
    OvAbstractReplyProcessor(object),
    m_resourceFactory(resourceFactory),
    m_serializer(serializer)
{
}

OvAppServerReplyProcessor::~OvAppServerReplyProcessor() = default;

void OvAppServerReplyProcessor::processReply(const OvHTTPRawResponse &response, int handle)
{
    using namespace OvAppServerObject;
    // The transfer's own error comes first in the text. Decoders behind decodeAndReport are then
    // skipped, so nothing of theirs follows it.
    if (response.status != 0)
        m_errorText += QString::fromLatin1(response.errorString) + QLatin1Char('\n');

    switch (object()) {
    case Camera:
    case Resource:
    case Server:
    case User:
    case Layout:
        processResources(response, handle);
        break;
    case CameraServerItem:
        // The lambda runs before decodeAndReport returns, so capturing the response by reference
        // is sound here and in the cases below.
        decodeAndReport<OvCameraHistoryList>(response, handle, [&](OvCameraHistoryList &value) {
            m_serializer->deserializeCameraServerItems(value, response.msgBody);
        });
        break;
    case ResourceType:
        decodeAndReport<OvResourceTypeList>(response, handle, [&](OvResourceTypeList &value) {
            m_serializer->deserializeResourceTypes(value, response.msgBody);
        });
        break;
    case BusinessRule:
        processBusinessRules(response, handle);
        break;
    // Written out instead of using decodeAndReport, whose empty value would be a null pointer
    // here, while receivers are promised a record.
    case Connect: {
        // A record is reported also when nothing could be read into it.
        OvConnectInfoPtr info(new OvConnectInfo());
        int status = response.status;
        if (status == 0) {
            try {
                m_serializer->deserializeConnectInfo(info, response.msgBody);
            } catch (const OvSerializationException &e) {
                m_errorText += e.message() + QLatin1Char('\n');
                // Drops whatever was read before the exception, so a half-filled record is never
                // reported.
                info.reset(new OvConnectInfo());
                status = -1;
            } catch (const std::exception &e) {
                m_errorText += QString::fromLocal8Bit(e.what()) + QLatin1Char('\n');
                info.reset(new OvConnectInfo());
                status = -1;
            }
        }
        emitFinished(this, status, info, handle);
        break;
    }
    case KvPair:
        decodeAndReport<OvKvPairs>(response, handle, [&](OvKvPairs &value) {
            m_serializer->deserializeKvPairs(value, response.msgBody);
        });
        break;
    case Setting:
        decodeAndReport<OvKvPairList>(response, handle, [&](OvKvPairList &value) {
            m_serializer->deserializeSettings(value, response.msgBody);
        });
        break;
    case Email:
    case TestEmailSettings:
        processEmail(response, handle);
        break;
    case GetFile:
        emitFinished(this, response.status, response.msgBody, handle);
        break;
    case PutFile:
    case RmFile:
        emitFinished(this, response.status, handle);
        break;
    case ListDir:
        processListDir(response, handle);
        break;
    default:
        // No decoder: a typed request for this object gets nothing usable.
        emitFinished(this, response.status != 0 ? response.status : -1, handle);
        break;
    }
    // Deletion waits for the event loop, so slots called directly by the signal can still use this
    // object. Nothing may keep the pointer beyond that.
    deleteLater();
}

void OvAppServerReplyProcessor::processResources(const OvHTTPRawResponse &response, int handle)
{
    using namespace OvAppServerObject;
    decodeAndReport<OvResourceList>(response, handle, [&](OvResourceList &value) {
        // The camera, resource and server branches dereference the factory. Throwing lets
        // decodeAndReport turn its absence into status -1 with a text; a failed transfer never
        // gets here and keeps its own status.
        if (!m_resourceFactory && object() != User && object() != Layout)
            throw OvSerializationException(QStringLiteral("No resource factory is set."));
        switch (object()) {
        case Camera: {
            OvNetworkResourceList cameras;
            m_serializer->deserializeCameras(cameras, response.msgBody, *m_resourceFactory);
            value = toResourceList(cameras);
            break;
        }
        case Resource:
            m_serializer->deserializeResources(value, response.msgBody, *m_resourceFactory);
            break;
        case Server: {
            OvMediaServerResourceList servers;
            m_serializer->deserializeServers(servers, response.msgBody, *m_resourceFactory);
            // The key comes from the reply's headers, not its body, so every server in the list
            // gets the same one. It is stored as a byte array, and without a key the property is
            // left alone.
            const QByteArray authKey = ovAuthKeyOfServerReply(response.headers);
            if (!authKey.isEmpty()) {
                for (const OvMediaServerResourcePtr &server: servers)
                    server->setProperty("authKey", QVariant(authKey));
            }
            value = toResourceList(servers);
            break;
        }
        case User: {
            OvUserResourceList users;
            m_serializer->deserializeUsers(users, response.msgBody);
            value = toResourceList(users);
            break;
        }
        case Layout: {
            OvLayoutResourceList layouts;
            m_serializer->deserializeLayouts(layouts, response.msgBody);
            value = toResourceList(layouts);
            break;
        }
        // processReply sends only the five objects above. A new one needs a case here too, or it
        // would report success with an empty list.
        default:
            break;
        }
    });
}

// The verdict is separate from the status: a server that answers with an error text gives status 0
// and false, with that text in m_errorText. The comparison is exact, so even "OK" followed by a
// line break counts as failure.
void OvAppServerReplyProcessor::processEmail(const OvHTTPRawResponse &response, int handle)
{
    const bool ok = response.msgBody == "OK";
    if (!ok)
        m_errorText += QString::fromUtf8(response.msgBody);
    emitFinished(this, response.status, ok, handle);
}

void OvAppServerReplyProcessor::processListDir(const OvHTTPRawResponse &response, int handle)
{
    QStringList names;
    int status = response.status;
    if (status == 0 && !OvJson::deserialize(response.msgBody, &names)) {
        warnUnreadableJson(response);
        // Unreadable JSON gives 1 here, while decodeAndReport uses -1, so receivers should test
        // for non-zero. The list is cleared in case parsing had already filled part of it.
        status = 1;
        names.clear();
    }
    emitFinished(this, status, names, handle);
}

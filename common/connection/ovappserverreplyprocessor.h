#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "api/serializer/ovapiserializer.h"
#include "connection/ovabstractconnection.h"
#include "connection/ovconnectinfo.h"

// The central server's request objects, in the order of its object table;
// appServerObjectName gives their names on the wire.
namespace OvAppServerObject {
enum Type
{
    Camera,
    CameraServerItem,
    Resource,
    ResourceType,
    Server,
    User,
    Layout,
    BusinessRule,
    Connect,
    Disconnect,
    Time,
    Email,
    Status,
    Disabled,
    Panic,
    BusinessAction,
    KvPair,
    DumpDb,
    RestoreDb,
    Setting,
    TestEmailSettings,
    GetFile,
    PutFile,
    RmFile,
    ListDir,
    ResetBusinessRules,
    Count
};
}

// Latin-1 name of a central-server object; null outside the table.
const char *appServerObjectName(int object);

// Decodes one reply of the central server by its request object with the
// serializer and reports it through the finished signal of the value's type,
// then deletes itself. Used by one thread only (see OvAbstractReplyProcessor).
//
// A body that does not decode reports -1 with the empty value; a failed
// transfer reports its status with the empty value (a new, empty record for
// "connect", false for the e-mail objects, the body for "getfile"); objects
// without a decoder report -1 (or the reply's non-zero status) without value.
class OvAppServerReplyProcessor: public OvAbstractReplyProcessor
{
    Q_OBJECT

public:
    // Neither the factory nor the serializer is owned; both outlive the
    // processor.
    OvAppServerReplyProcessor(OvResourceFactory *resourceFactory, OvApiSerializer *serializer, int object);
    ~OvAppServerReplyProcessor() override;

    // What went wrong with this reply, one line each.
    QString errorText() const override { return m_errorText; }

signals:
    void finished(int status, const OvCameraHistoryList &reply, int handle);
    void finished(int status, const OvResourceList &reply, int handle);
    void finished(int status, const OvResourceTypeList &reply, int handle);
    void finished(int status, const OvKvPairs &reply, int handle);
    void finished(int status, const OvConnectInfoPtr &reply, int handle);
    void finished(int status, const OvBusinessEventRuleList &reply, int handle);
    void finished(int status, const OvKvPairList &reply, int handle);
    void finished(int status, bool reply, int handle);
    void finished(int status, const QByteArray &reply, int handle);
    void finished(int status, const QStringList &reply, int handle);

public slots:
    void processReply(const OvHTTPRawResponse &response, int handle) override;

private:
    void processResources(const OvHTTPRawResponse &response, int handle);
    // Defined with the business rules (business/ovappserverbusinessrules.cpp).
    void processBusinessRules(const OvHTTPRawResponse &response, int handle);
    template <class T, class Decode>
    void decodeAndReport(const OvHTTPRawResponse &response, int handle, Decode decode);
    void processEmail(const OvHTTPRawResponse &response, int handle);
    void processListDir(const OvHTTPRawResponse &response, int handle);

    OvResourceFactory *m_resourceFactory;
    OvApiSerializer *m_serializer;
    QString m_errorText;
};

// The auth key the servers of a "server" reply carry: the value of the last
// header named exactly "X-Halvern-AuthKey" (of the last piece when repeated
// headers arrive folded into "a, b").
QByteArray ovAuthKeyOfServerReply(const OvReplyHeaderList &headers);

// decodeAndReport runs the decoder only for a reply without error and turns
// an exception into status -1 with the empty value.
template <class T, class Decode>
void OvAppServerReplyProcessor::decodeAndReport(const OvHTTPRawResponse &response, int handle, Decode decode)
{
    T value = T();
    int status = response.status;
    if (status == 0) {
        try {
            T decoded = T();
            decode(decoded);
            value = decoded;
        } catch (const OvSerializationException &e) {
            m_errorText += e.message() + QLatin1Char('\n');
            status = -1;
        } catch (const std::exception &e) {
            m_errorText += QString::fromLocal8Bit(e.what()) + QLatin1Char('\n');
            status = -1;
        }
    }
    emitFinished(this, status, value, handle);
}

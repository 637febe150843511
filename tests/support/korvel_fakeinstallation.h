#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

#include "api/proto/resource.pb.h"
#include "business/ovbusinesseventrule.h"
#include "connection/ovconnectinfo.h"
#include "support/connection_fakecentralserver.h"
#include "support/http_test_server.h"

// What the fake central server of a korvel test holds: the connect reply and
// the installation it loads (media servers, cameras, users, rules).
struct KorvelFakeLoad
{
    struct Server
    {
        int id = 0;
        QString guid;
        QString name;
        QStringList addresses;
        QString apiUrl;
    };
    struct Camera
    {
        int id = 0;
        int parentId = 0;
        QString name;
        QString physicalId;
    };
    struct User
    {
        int id = 0;
        QString name;
    };
    struct Layout
    {
        int id = 0;
        QString guid;
        // One item for each, showing the resource of that id.
        QList<int> itemResourceIds;
    };

    QByteArray version = "2.1.0.5225";
    QList<OvCompatibilityItem> compatibilityItems;
    // The connect reply's proxy port; the installation's recorder when 0.
    int proxyPort = 0;
    QList<Server> servers;
    QList<Camera> cameras;
    QList<User> users;
    QList<Layout> layouts;
    OvBusinessEventRuleList rules;
};

// The type id of "Camera" in the fake's resource types.
constexpr int kKorvelFakeCameraTypeId = 3;

// The installation's first media server: S1 (id 7, guid G1) at 127.0.0.2 with
// its API on mediaServerPort.
KorvelFakeLoad::Server korvelFakeServerS1(int mediaServerPort);

// One wire resource of each kind, as the central server writes them.
pb::Resource korvelFakeServerResource(const KorvelFakeLoad::Server &server);
pb::Resource korvelFakeCameraResource(const KorvelFakeLoad::Camera &camera);
pb::Resource korvelFakeUserResource(const KorvelFakeLoad::User &user);
pb::Resource korvelFakeLayoutResource(const KorvelFakeLoad::Layout &layout);

// A central server with an installation, for tests of the korvel program: the
// fake central server over TLS answering connect, resourceType, resource and
// businessRule from the load, and a plain-HTTP recorder standing in for the
// central server's proxy port (forwarded business actions arrive there).
// Any thread.
class KorvelFakeInstallation
{
public:
    explicit KorvelFakeInstallation(const FakeCentralCertificate &certificate = fakeCentralCertificate(),
                                    quint16 port = 0);
    ~KorvelFakeInstallation();

    FakeCentralServer &central();
    HttpTestServer &proxyRecorder();

    // Replaces the replies of connect, resourceType, resource and
    // businessRule.
    void setLoad(const KorvelFakeLoad &load);
    KorvelFakeLoad load() const;

    // The event stream, numbered as the central server numbers it: every
    // message takes the number after the one before, pushes included, so a
    // new stream's Initial follows the last message unless changes happened
    // while no stream was open (skipSequence).
    // Waits (running the calling thread's event loop) until korvel has
    // opened its count-th stream, then writes that stream's Initial.
    bool waitForStream(int count, int timeoutMs = 15000);
    // A change while no stream is open: the next Initial shows the gap.
    void skipSequence();
    quint32 sequence() const;
    // The number the next message follows: a restarted central server
    // counts afresh.
    void setSequence(quint32 number);
    // Writes the bytes on the open stream; whole message blocks each take
    // the next number (other bytes go as they are).
    void push(const QByteArray &block);
    void dropStream();

    // Event blocks (4-byte length, then the message) as the central server
    // writes them.
    static QByteArray initialBlock(quint32 seqNumber);
    static QByteArray resourceChangeBlock(const pb::Resource &resource);
    static QByteArray resourceDeleteBlock(int id, const QString &guid = QString());
    static QByteArray ruleChangeBlock(const OvBusinessEventRulePtr &rule);
    static QByteArray ruleDeleteBlock(int id);
    static QByteArray ruleResetBlock(const OvBusinessEventRuleList &rules);

    // The reply bodies of a load.
    static QByteArray connectBody(const KorvelFakeLoad &load, int defaultProxyPort);
    static QByteArray resourceTypesBody();
    static QByteArray resourcesBody(const KorvelFakeLoad &load);
    static QByteArray businessRulesBody(const OvBusinessEventRuleList &rules);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#pragma once

#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QHostAddress>

#include "resource/ovmacaddress.h"
#include "foundation/ovtimeperiod.h"
#include "resource/ovresource.h"

class OvNetworkResourcePrivate;

// Base of every resource that is a device on the network. Its physical id is
// its unique id; its host address is the host part of its URL.
class OvNetworkResource: public OvResource
{
    Q_OBJECT

public:
    enum NetworkStatus
    {
        HostAddressConflict = 0x1
    };

    OvNetworkResource();
    ~OvNetworkResource() override;

    // Adds "mac" (fills an empty physical id), "physicalId" (wins over the
    // MAC-derived one) and "login"/"password" (only both together).
    void deserialize(const QMap<QString, QString> &parameters) override;
    QString getUniqueId() const override;
    // The name, "(", the host address, ") live".
    QString toString() const override;
    QString toSearchString() const override;

    // The URL's host when the URL contains "://", else the whole URL.
    virtual QString getHostAddress() const;
    // Replaces the URL's host (or the whole scheme-less URL); true only for
    // OvDomainInMemory, since nothing is changed on the device here.
    virtual bool setHostAddress(const QString &ip, OvDomain domain = OvDomainInMemory);
    virtual int httpPort() const;
    // Whether another device answers at the host address (ARP). Reported once:
    // answers false while HostAddressConflict is set. A missing answer or an
    // unknown own MAC is no conflict. Blocks; call on a worker thread.
    virtual bool conflicting();
    virtual int getNetworkTimeout() const;
    virtual bool updateMACAddress();
    // Takes the other resource's URL (setUrl, with its signal) when it
    // differs; true then. False for a null resource.
    virtual bool updateUrlFrom(const OvNetworkResourcePtr &other);
    // updateUrlFrom with a warning for a null source.
    virtual bool mergeFrom(const OvNetworkResourcePtr &source);
    virtual int getChannel() const;
    virtual OvTimePeriodList getDtsTimePeriods(qint64 startTimeMs, qint64 endTimeMs, int detailLevel);
    // Whether the HTTP port accepts a TCP connection within 3000 ms.
    virtual bool probeHttpPort();

    QAuthenticator getAuth() const;
    // The user and password of getAuth(), without building an authenticator.
    void getCredentials(QString &login, QString &password) const;
    void setAuth(const QString &login, const QString &password);
    void setAuth(const QAuthenticator &auth);
    OvMacAddress getMAC() const;
    void setMAC(const OvMacAddress &mac);
    QString getPhysicalId() const;
    void setPhysicalId(const QString &physicalId);
    void setNetworkTimeout(int timeoutMs);
    void addNetworkStatus(int status);
    void removeNetworkStatus(int status);
    void setNetworkStatus(int status);
    bool checkNetworkStatus(int status) const;

    bool isAuxiliary() const;
    void setAuxiliary(bool value);
    QHostAddress getHostAddressValue() const;
    void setHostAddressValue(const QHostAddress &address);

protected:
    void updateInner(const OvResourcePtr &other) override;

private:
    std::unique_ptr<OvNetworkResourcePrivate> d;
};

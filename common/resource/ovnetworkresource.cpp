/*
 * Implements a resource reached over the network, with its address, identity, credentials and
 * status bits. Most of the state sits in the private object under resourceMutex(); the auxiliary
 * flag is atomic, and the host text is taken from the resource's URL. conflicting() copies the
 * host and MAC, asks the installed probe who answers at that address, and records a mismatch as a
 * status bit. It and probeHttpPort() wait on the network, and neither takes the mutex around its
 * wait.
 */
#include "ovnetworkresource.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>

#include <atomic>

#include "foundation/ovlog.h"
#include "resource/ovhostprobe.h"

namespace {

constexpr int kDefaultNetworkTimeoutMs = 5000;
constexpr int kProbeTimeoutMs = 3000;
// Spelled the way getMacByIP() reports addresses, so that it can be compared as text.
const char *const kZeroMac = "00-00-00-00-00-00";

} // namespace

// Credentials given as login and password are kept as the two texts and
// the authenticator is built when asked for: each authenticator Qt fills
// draws a random number from the system and digests it, which a list of
// thousands of cameras would pay several times per camera.
struct OvNetworkCredentials
{
    enum Kind
    {
        None,          // never set: a null authenticator
        LoginPassword, // setAuth(login, password)
        Whole          // setAuth(authenticator), kept as it came
    };
    // Decides which of the fields below count. Each setAuth() resets the fields of the other form,
    // so the two never hold values side by side.
    Kind kind = None;
    QString login;
    QString password;
    QAuthenticator whole;
};

class OvNetworkResourcePrivate
{
public:
    OvNetworkCredentials credentials;
    // Atomic, so its accessors work without the resource mutex.
    std::atomic<bool> auxiliary{true};
    OvMacAddress mac;
    QString physicalId;
    QHostAddress hostAddress;
    int networkStatus = 0;
    int networkTimeout = kDefaultNetworkTimeoutMs;
};

OvNetworkResource::OvNetworkResource():
    d(new OvNetworkResourcePrivate())
{
    addFlags(network);
}

OvNetworkResource::~OvNetworkResource() = default;

void OvNetworkResource::deserialize(const QMap<QString, QString> &parameters)
{
    OvResource::deserialize(parameters);

    // The order matters: setMAC() fills an empty physical id from the MAC, and a given physicalId
    // then replaces it, even with an empty text.
    auto it = parameters.constFind(QStringLiteral("mac"));
    if (it != parameters.cend())
        setMAC(OvMacAddress(it.value()));
    it = parameters.constFind(QStringLiteral("physicalId"));
    if (it != parameters.cend())
        setPhysicalId(it.value());
    const auto login = parameters.constFind(QStringLiteral("login"));
    const auto password = parameters.constFind(QStringLiteral("password"));
    // Both must be present; a login or a password alone leaves the credentials as they were.
    if (login != parameters.cend() && password != parameters.cend())
        setAuth(login.value(), password.value());
}

QString OvNetworkResource::getUniqueId() const
{
    // The physical id doubles as the unique id, so setPhysicalId() also changes the identity
    // reported here.
    return getPhysicalId();
}

QString OvNetworkResource::toString() const
{
    return getName() + QLatin1Char('(') + getHostAddress() + QLatin1String(") live");
}

QString OvNetworkResource::toSearchString() const
{
    return OvResource::toSearchString() + QLatin1Char(' ') + getPhysicalId();
}

QString OvNetworkResource::getHostAddress() const
{
    const QString url = getUrl();
    // With a scheme, only the host part is returned, without port or path. Otherwise the whole
    // text counts as the host.
    if (url.contains(QLatin1String("://")))
        return QUrl(url).host();
    return url;
}

bool OvNetworkResource::setHostAddress(const QString &ip, OvDomain domain)
{
    QUrl url(getUrl());
    // A URL without a scheme is taken as a bare host and replaced whole. Otherwise only the host
    // changes, and scheme, port and path survive.
    if (url.scheme().isEmpty()) {
        setUrl(ip);
    } else {
        url.setHost(ip);
        setUrl(url.toString());
    }
    // The result depends on the domain alone; the URL has been changed either way.
    return domain == OvDomainInMemory;
}

int OvNetworkResource::httpPort() const
{
    return 80;
}

bool OvNetworkResource::conflicting()
{
    // A conflict already on record gives false, so it is reported once. Clearing the status bit
    // makes the next call check again.
    if (checkNetworkStatus(HostAddressConflict))
        return false;

    QElapsedTimer timer;
    timer.start();
    OV_LOG("begining of OvNetworkResource::conflicting() ", OV_LOG_DEBUG2);

    const QString host = getHostAddress();
    const OvMacAddress ownMac = getMAC();
    // Without an own MAC nothing can be compared: no conflict can be shown.
    if (ownMac.isNull())
        return false;
    const QString ownMacText = ownMac.toString();
    // Without the network tools nobody can answer: no conflict is assumed.
    const std::shared_ptr<OvHostProbe> probe = OvHostProbe::instance();
    // Holding the shared pointer keeps this probe alive through the blocking calls below, even if
    // another one is installed meanwhile.
    if (!probe)
        return false;

    const QString answered = probe->getMacByIP(host, true);
    if (answered.isEmpty())
        return false;
    // Text comparison works because both sides are upper-case pairs joined by "-".
    if (answered != ownMacText) {
        addNetworkStatus(HostAddressConflict);
        return true;
    }

    QThread::msleep(10);
    // Reached only when the first answer matched. The ping's result is ignored; its traffic can
    // refresh the ARP table, which the next call reads without sending a request.
    probe->ping(host, 2, 300, 32);
    const QString tableEntry = probe->getMacByIP(host, false);

    // A device missing from the table, or a zero record, says nothing about
    // who owns the address.
    if (!tableEntry.isEmpty() && tableEntry != ownMacText && tableEntry != QLatin1String(kZeroMac)) {
        addNetworkStatus(HostAddressConflict);
        return true;
    }
    if (tableEntry == QLatin1String(kZeroMac))
        OV_LOG("00-00-00-00-00-00 mac record in OS arp( got it once on WIN7) table?!", OV_LOG_ERROR);
    OV_LOG("end of  OvNetworkResource::conflicting(),  time elapsed: ", timer.elapsed(), OV_LOG_DEBUG2);
    return false;
}

int OvNetworkResource::getNetworkTimeout() const
{
    QMutexLocker lock(resourceMutex());
    return d->networkTimeout;
}

void OvNetworkResource::setNetworkTimeout(int timeoutMs)
{
    QMutexLocker lock(resourceMutex());
    d->networkTimeout = timeoutMs;
}

bool OvNetworkResource::updateMACAddress()
{
    return true;
}

bool OvNetworkResource::updateUrlFrom(const OvNetworkResourcePtr &other)
{
    if (!other)
        return false;
    const QString url = other->getUrl();
    // Returning early for an equal URL avoids a needless setUrl(), so true means that the URL was
    // replaced.
    if (url == getUrl())
        return false;
    setUrl(url);
    return true;
}

bool OvNetworkResource::mergeFrom(const OvNetworkResourcePtr &source)
{
    if (!source) {
        ovWarning(QStringLiteral("Unexpected null parameter 'source'."));
        return false;
    }
    // Merging takes over the URL only; credentials and MAC are copied by updateInner().
    return updateUrlFrom(source);
}

int OvNetworkResource::getChannel() const
{
    return 0;
}

OvTimePeriodList OvNetworkResource::getDtsTimePeriods(qint64, qint64, int)
{
    return OvTimePeriodList();
}

bool OvNetworkResource::probeHttpPort()
{
    QTcpSocket socket;
    socket.connectToHost(getHostAddress(), quint16(httpPort()));
    // Blocks the calling thread for up to three seconds; a refused connection and a timeout both
    // give false.
    const bool connected = socket.waitForConnected(kProbeTimeoutMs);
    // Drops the connection at once instead of waiting for an orderly close.
    socket.abort();
    return connected;
}

QAuthenticator OvNetworkResource::getAuth() const
{
    // The texts are copied under the mutex and the authenticator is built after its release, so
    // the costly part does not hold up other threads.
    QString login;
    QString password;
    {
        QMutexLocker lock(resourceMutex());
        if (d->credentials.kind == OvNetworkCredentials::Whole)
            return d->credentials.whole;
        if (d->credentials.kind == OvNetworkCredentials::None)
            return QAuthenticator();
        login = d->credentials.login;
        password = d->credentials.password;
    }
    QAuthenticator auth;
    auth.setUser(login);
    auth.setPassword(password);
    return auth;
}

void OvNetworkResource::getCredentials(QString &login, QString &password) const
{
    QMutexLocker lock(resourceMutex());
    if (d->credentials.kind == OvNetworkCredentials::Whole) {
        login = d->credentials.whole.user();
        password = d->credentials.whole.password();
    } else {
        // Also covers credentials that were never set: both texts are empty then, and so are the
        // results.
        login = d->credentials.login;
        password = d->credentials.password;
    }
}

void OvNetworkResource::setAuth(const QString &login, const QString &password)
{
    QMutexLocker lock(resourceMutex());
    d->credentials.kind = OvNetworkCredentials::LoginPassword;
    d->credentials.login = login;
    d->credentials.password = password;
    d->credentials.whole = QAuthenticator();
}

void OvNetworkResource::setAuth(const QAuthenticator &auth)
{
    QMutexLocker lock(resourceMutex());
    d->credentials.kind = OvNetworkCredentials::Whole;
    d->credentials.login.clear();
    d->credentials.password.clear();
    d->credentials.whole = auth;
}

OvMacAddress OvNetworkResource::getMAC() const
{
    QMutexLocker lock(resourceMutex());
    return d->mac;
}

void OvNetworkResource::setMAC(const OvMacAddress &mac)
{
    QMutexLocker lock(resourceMutex());
    d->mac = mac;
    // Only an empty physical id is filled, so a later MAC change does not alter the identity of a
    // resource that already has one.
    if (d->physicalId.isEmpty())
        d->physicalId = mac.toString();
}

QString OvNetworkResource::getPhysicalId() const
{
    QMutexLocker lock(resourceMutex());
    return d->physicalId;
}

void OvNetworkResource::setPhysicalId(const QString &physicalId)
{
    QMutexLocker lock(resourceMutex());
    d->physicalId = physicalId;
}

void OvNetworkResource::addNetworkStatus(int status)
{
    QMutexLocker lock(resourceMutex());
    d->networkStatus |= status;
}

void OvNetworkResource::removeNetworkStatus(int status)
{
    QMutexLocker lock(resourceMutex());
    // Clears just the given bits: status 7 without 2 leaves 5.
    d->networkStatus &= ~status;
}

void OvNetworkResource::setNetworkStatus(int status)
{
    QMutexLocker lock(resourceMutex());
    d->networkStatus = status;
}

bool OvNetworkResource::checkNetworkStatus(int status) const
{
    QMutexLocker lock(resourceMutex());
    // True when at least one of the given bits is set, not necessarily all: status 5 checked
    // against 6 shares bit 4 and gives true.
    return (d->networkStatus & status) != 0;
}

bool OvNetworkResource::isAuxiliary() const
{
    return d->auxiliary.load();
}

void OvNetworkResource::setAuxiliary(bool value)
{
    d->auxiliary.store(value);
}

QHostAddress OvNetworkResource::getHostAddressValue() const
{
    // Kept apart from the URL: setting this value does not change what getHostAddress() returns,
    // nor the other way round.
    QMutexLocker lock(resourceMutex());
    return d->hostAddress;
}

void OvNetworkResource::setHostAddressValue(const QHostAddress &address)
{
    QMutexLocker lock(resourceMutex());
    d->hostAddress = address;
}

void OvNetworkResource::updateInner(const OvResourcePtr &other)
{
    QMutexLocker lock(resourceMutex());
    OvResource::updateInner(other);
    // The cast gives null for a resource of another kind, in which case only the base part is
    // updated.
    if (OvNetworkResource *source = qobject_cast<OvNetworkResource *>(other.data())) {
        // Both mutexes are held during the copy, this resource's first and then the source's.
        QMutexLocker sourceLock(source->resourceMutex());
        d->credentials = source->d->credentials;
        // Assigned directly rather than through setMAC(), so an empty physical id is not filled
        // here. Status bits, timeout and host address value also stay this resource's own.
        d->mac = source->d->mac;
    }
}

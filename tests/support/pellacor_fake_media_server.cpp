/*
 * Plays the server end of a loopback connection to a child program and records what the child
 * sends. The test starts the program, then acceptBridge takes its connection, reads the leading id
 * and starts a reader thread. That thread cuts the stream into messages and wakes the waiting
 * calls through one condition variable, while requests go out directly from the calling thread.
 * Reading can be slowed, capped or stopped to make the child face a slow peer.
 */
#include "support/pellacor_fake_media_server.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Larger than any frame the tests make; a head claiming more is a fault.
constexpr qint32 kMaxPayload = 64 * 1024 * 1024;
constexpr int kHeadSize = 16;

} // namespace

// The mutex guards what the reader shares with the test's calls, from messages to readLimit. fd
// and id are set before the reader starts, and the reader does not change them.
struct PellacorFakeMediaServer::Private
{
    int listenFd = -1;
    int port = 0;
    int fd = -1;
    QString errorFile;
    QProcess process;
    QByteArray id;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    QList<Message> messages;
    // Bytes received that do not yet make a whole message.
    QByteArray pending;
    // Set when the peer closes, when recv fails, or when a head claims an impossible length; the
    // reader then returns.
    bool ended = false;
    bool stopping = false;
    bool reading = true;
    qint64 readRate = 0;
    // What the rate lets the reader take now, and when that was reckoned.
    qint64 readBudget = 0;
    std::chrono::steady_clock::time_point budgetAt;
    qint64 received = 0;
    // The reader takes no more than this in all; -1 without limit.
    qint64 readLimit = -1;
    std::thread reader;

    // Bytes the reader may take now under the read rate; 0 when it must wait.
    size_t readAllowanceLocked(size_t bufferSize);

    void readLoop();
    void parsePendingLocked();
};

// Binding without a port lets the kernel choose a free one. The port stays 0 when bind or listen
// fails.
PellacorFakeMediaServer::PellacorFakeMediaServer(const QString &errorFile):
    d(new Private)
{
    d->errorFile = errorFile;
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(d->listenFd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0 && ::listen(d->listenFd, 4) == 0) {
        socklen_t length = sizeof(in);
        ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&in), &length);
        d->port = ntohs(in.sin_port);
    }
}

// The order matters: the child is killed first, then the reader is told to stop and joined, and
// only then are the descriptors closed, because the reader polls fd until it ends.
PellacorFakeMediaServer::~PellacorFakeMediaServer()
{
    if (d->process.state() != QProcess::NotRunning) {
        d->process.kill();
        d->process.waitForFinished(5000);
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    if (d->reader.joinable())
        d->reader.join();
    if (d->fd >= 0)
        ::close(d->fd);
    if (d->listenFd >= 0)
        ::close(d->listenFd);
}

int PellacorFakeMediaServer::port() const
{
    return d->port;
}

// Has to be called before the child connects, as a connection made earlier does not pick up the
// change.
void PellacorFakeMediaServer::setReceiveBuffer(int bytes)
{
    // The accepted connection takes it from the listener.
    ::setsockopt(d->listenFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

bool PellacorFakeMediaServer::start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    d->process.setProcessEnvironment(environment);
    d->process.setStandardErrorFile(d->errorFile);
    d->process.setStandardOutputFile(QProcess::nullDevice());
    d->process.start(program, arguments);
    return d->process.waitForStarted(5000);
}

bool PellacorFakeMediaServer::startBridge(const QString &program, const QByteArray &connectionId, const QProcessEnvironment &environment)
{
    return start(program, {QString::number(d->port), QString::fromLatin1(connectionId)}, environment);
}

// The timeout applies to the wait for a connection and then afresh to the id, so a call can take
// up to twice timeoutMs. Call it once for each object: assigning to a reader that is still
// joinable would end the program.
bool PellacorFakeMediaServer::acceptBridge(int idLength, int timeoutMs)
{
    pollfd p = {d->listenFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    d->fd = ::accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (d->fd < 0)
        return false;
    QElapsedTimer timer;
    timer.start();
    char buffer[256];
    while (d->id.size() < idLength) {
        pollfd r = {d->fd, POLLIN, 0};
        const int left = int(timeoutMs - timer.elapsed());
        if (left <= 0 || ::poll(&r, 1, left) <= 0)
            return false;
        // Takes no more than the id still lacks, so message bytes that follow directly stay in the
        // socket for the reader.
        const ssize_t n = ::recv(d->fd, buffer, size_t(qMin<int>(sizeof(buffer), idLength - d->id.size())), 0);
        if (n <= 0)
            return false;
        d->id.append(buffer, int(n));
    }
    d->reader = std::thread([this]() { d->readLoop(); });
    return true;
}

QByteArray PellacorFakeMediaServer::connectionId() const
{
    return d->id;
}

// Refills the budget by the time passed and caps it at one step. At 1000000 bytes a second, 2 ms
// add 2000 bytes, while a pause of a whole second leaves only 65536.
size_t PellacorFakeMediaServer::Private::readAllowanceLocked(size_t bufferSize)
{
    if (readRate <= 0)
        return bufferSize;
    // A bucket of one step: a pause of the reader is not made up for by a
    // burst afterwards.
    constexpr qint64 kStep = 64 * 1024;
    const auto now = std::chrono::steady_clock::now();
    const qint64 elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(now - budgetAt).count();
    readBudget = qMin(kStep, readBudget + readRate * elapsedUs / 1000000);
    budgetAt = now;
    return readBudget > 0 ? size_t(qMin<qint64>(readBudget, qint64(bufferSize))) : 0;
}

void PellacorFakeMediaServer::Private::readLoop()
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        size_t allowed = 0;
        {
            // The lock is held only to decide how much to take; poll and recv run without it, so
            // the test's calls are not held up by a silent peer.
            std::unique_lock<std::mutex> lock(mutex);
            if (stopping || ended)
                return;
            // The setters do not notify, so the short timeouts of these waits are what makes the
            // reader notice a change.
            if (!reading) {
                changed.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
            allowed = readAllowanceLocked(buffer.size());
            // With a limit of 1000 and 900 received, at most 100 more are taken; after that the
            // allowance stays 0 and data piles up in the kernel.
            if (readLimit >= 0)
                allowed = size_t(qMin<qint64>(qint64(allowed), qMax<qint64>(0, readLimit - received)));
            if (allowed == 0) {
                changed.wait_for(lock, std::chrono::milliseconds(2));
                continue;
            }
        }
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), allowed, 0);
        std::lock_guard<std::mutex> lock(mutex);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            ended = true;
        } else {
            // A rate set while recv was under way can push the budget below zero; later refills
            // work that off before more is read.
            if (readRate > 0)
                readBudget -= n;
            received += n;
            pending.append(buffer.data(), int(n));
            parsePendingLocked();
        }
        changed.notify_all();
    }
}

// Cuts whole messages off the front of pending: with 120 bytes there and a payload length of 100,
// one message of 116 goes out and 4 bytes wait for more. The caller holds the mutex.
void PellacorFakeMediaServer::Private::parsePendingLocked()
{
    int offset = 0;
    while (pending.size() - offset >= kHeadSize) {
        const uchar *head = reinterpret_cast<const uchar *>(pending.constData() + offset);
        const qint32 length = qFromLittleEndian<qint32>(head + 4);
        // After a wrong length the start of the next message cannot be found, so the stream counts
        // as ended.
        if (length < 0 || length > kMaxPayload) {
            ended = true;
            break;
        }
        if (pending.size() - offset < kHeadSize + length)
            break;
        Message m;
        m.sequence = head[0];
        m.type = head[1];
        m.channel = head[2];
        m.flags = head[3];
        m.length = length;
        // value, first and second read the same eight bytes, once as a whole and once as low and
        // high halves; which reading applies depends on the message.
        m.value = qFromLittleEndian<qint64>(head + 8);
        m.first = qFromLittleEndian<qint32>(head + 8);
        m.second = qFromLittleEndian<qint32>(head + 12);
        m.head = pending.mid(offset, kHeadSize);
        m.payload = pending.mid(offset + kHeadSize, length);
        messages.append(m);
        offset += kHeadSize + length;
    }
    pending.remove(0, offset);
}

bool PellacorFakeMediaServer::send(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test. send may take only part, hence the loop.
        const ssize_t n = ::send(d->fd, p, size_t(left), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Writes command, sequence, two zero bytes, then a "name\value" line for each parameter and an
// empty line. Without parameters two newlines follow the head, so both forms end in two.
QByteArray PellacorFakeMediaServer::request(quint8 command, qint8 sequence, const Params &params)
{
    QByteArray out;
    out.append(char(command));
    out.append(char(sequence));
    out.append(2, '\0');
    for (const auto &param: params)
        out += param.first + '\\' + param.second + '\n';
    out += params.isEmpty() ? "\n\n" : "\n";
    return out;
}

bool PellacorFakeMediaServer::sendRequest(quint8 command, qint8 sequence, const Params &params)
{
    return send(request(command, sequence, params));
}

void PellacorFakeMediaServer::stopReading()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->reading = false;
}

// The limit counts from the first byte after the id, not from this call; one below what has
// already come stops reading at once.
void PellacorFakeMediaServer::stopReadingAfter(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->readLimit = bytes;
}

void PellacorFakeMediaServer::setReadRate(qint64 bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->readRate = bytesPerSecond;
    // An empty budget dated now keeps time spent under the old rate from counting as credit.
    d->readBudget = 0;
    d->budgetAt = std::chrono::steady_clock::now();
}

qint64 PellacorFakeMediaServer::receivedBytes() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->received;
}

// Counts what lies in the kernel's queue, which receivedBytes does not include.
int PellacorFakeMediaServer::unreadBytes() const
{
    int queued = 0;
    return d->fd >= 0 && ::ioctl(d->fd, FIONREAD, &queued) == 0 ? queued : 0;
}

// True once something is unread and its amount has set no new high for 300 ms, a sign that the
// sender is blocked or done. If nothing arrives it runs to the timeout and gives false.
bool PellacorFakeMediaServer::waitUntilUnreadBytesStopGrowing(int timeoutMs) const
{
    constexpr int kSettledMs = 300;
    QElapsedTimer timer;
    timer.start();
    QElapsedTimer sinceGrowth;
    sinceGrowth.start();
    int most = unreadBytes();
    while (timer.elapsed() < timeoutMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int unread = unreadBytes();
        if (unread > most) {
            most = unread;
            sinceGrowth.restart();
        } else if (most > 0 && sinceGrowth.elapsed() >= kSettledMs) {
            return true;
        }
    }
    return false;
}

QList<PellacorFakeMediaServer::Message> PellacorFakeMediaServer::messages() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->messages;
}

int PellacorFakeMediaServer::messageCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->messages.size();
}

// Returns at once when enough messages are already there. The end of the stream does not cut the
// wait short.
bool PellacorFakeMediaServer::waitForMessages(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return d->messages.size() >= count; });
}

int PellacorFakeMediaServer::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->pending.size();
}

bool PellacorFakeMediaServer::waitForEndOfStream(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return d->ended; });
}

void PellacorFakeMediaServer::closeConnection()
{
    // Shuts down rather than closes: the reader may be polling fd and must see an end of stream,
    // not a number that could be reused.
    if (d->fd >= 0)
        ::shutdown(d->fd, SHUT_RDWR);
}

// -1000 covers both a timeout and a crash, and lies outside the range of real exit codes.
int PellacorFakeMediaServer::waitForExit(int timeoutMs)
{
    if (d->process.state() != QProcess::NotRunning && !d->process.waitForFinished(timeoutMs))
        return -1000;
    if (d->process.exitStatus() != QProcess::NormalExit)
        return -1000;
    return d->process.exitCode();
}

void PellacorFakeMediaServer::terminate()
{
    d->process.terminate();
}

bool PellacorFakeMediaServer::isRunning() const
{
    return d->process.state() != QProcess::NotRunning;
}

QByteArray PellacorFakeMediaServer::standardError() const
{
    QFile file(d->errorFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

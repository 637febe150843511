#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <QtCore/QtEndian>

#include <cstring>
#include <vector>

#include "support/testhelperprocess.h"
#include "usage/usagefiles.h"

// A usage key of the test's own, so that parallel tests and a real host never
// share a table; its lock file and region go with it.
class TestUsageKey
{
public:
    TestUsageKey(): m_key(QStringLiteral("brindle2-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {}
    ~TestUsageKey()
    {
        QFile::remove(usageFilePath(m_key + QLatin1String("_sync")));
        QFile::remove(usageFilePath(m_key + QLatin1String("_shared")));
    }
    TestUsageKey(const TestUsageKey &) = delete;
    TestUsageKey &operator=(const TestUsageKey &) = delete;

    const QString &key() const { return m_key; }
    operator QString() const { return m_key; }

private:
    QString m_key;
};

// One record as the region holds it, written and read at the offsets of the
// shared table's layout (independently of the code under test).
struct RawRecord
{
    qint32 id = 0;
    qint64 timestamp = 0;
    quint32 framePictureSize = 0;
    double fps = 0;
    quint64 pixelsPerSecond = 0;
    quint64 videoMemoryUsage = 0;
    qint32 decoderCount = 0;
};

inline QByteArray encodeRawTable(qint32 lastId, quint32 count, const std::vector<RawRecord> &records)
{
    QByteArray bytes(8 + 44 * int(records.size()), '\0');
    uchar *p = reinterpret_cast<uchar *>(bytes.data());
    qToLittleEndian<qint32>(lastId, p);
    qToLittleEndian<quint32>(count, p + 4);
    for (size_t i = 0; i < records.size(); ++i) {
        const RawRecord &r = records[i];
        uchar *q = p + 8 + 44 * i;
        quint64 fpsBits = 0;
        std::memcpy(&fpsBits, &r.fps, 8);
        qToLittleEndian<qint32>(r.id, q);
        qToLittleEndian<qint64>(r.timestamp, q + 4);
        qToLittleEndian<quint32>(r.framePictureSize, q + 12);
        qToLittleEndian<quint64>(fpsBits, q + 16);
        qToLittleEndian<quint64>(r.pixelsPerSecond, q + 24);
        qToLittleEndian<quint64>(r.videoMemoryUsage, q + 32);
        qToLittleEndian<qint32>(r.decoderCount, q + 40);
    }
    return bytes;
}

inline RawRecord decodeRawRecord(const QByteArray &region, int index)
{
    const uchar *q = reinterpret_cast<const uchar *>(region.constData()) + 8 + 44 * index;
    RawRecord r;
    r.id = qFromLittleEndian<qint32>(q);
    r.timestamp = qFromLittleEndian<qint64>(q + 4);
    r.framePictureSize = qFromLittleEndian<quint32>(q + 12);
    const quint64 fpsBits = qFromLittleEndian<quint64>(q + 16);
    std::memcpy(&r.fps, &fpsBits, 8);
    r.pixelsPerSecond = qFromLittleEndian<quint64>(q + 24);
    r.videoMemoryUsage = qFromLittleEndian<quint64>(q + 32);
    r.decoderCount = qFromLittleEndian<qint32>(q + 40);
    return r;
}

// A second view of a key's region, for reading and planting tables.
// Callers hold the key's named mutex when a watcher thread may write.
class RawUsageRegion
{
public:
    explicit RawUsageRegion(const QString &key): m_file(usageFilePath(key + QLatin1String("_shared"))) {}
    // Creates the region with a size of its own before any watcher does.
    RawUsageRegion(const QString &key, int createSize): m_file(usageFilePath(key + QLatin1String("_shared")))
    {
        if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            m_file.resize(createSize);
            m_file.close();
        }
    }

    bool isAttached() const { return QFile::exists(m_file.fileName()); }
    int size() const { return int(QFile(m_file.fileName()).size()); }

    QByteArray bytes() const
    {
        QFile file(m_file.fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void write(const QByteArray &bytes)
    {
        QFile file(m_file.fileName());
        if (bytes.size() <= file.size() && file.open(QIODevice::ReadWrite))
            file.write(bytes);
    }

    quint32 count() const { return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(bytes().constData()) + 4); }

    // The records the header counts, as far as the file holds them; read
    // once.
    std::vector<RawRecord> records() const
    {
        const QByteArray b = bytes();
        std::vector<RawRecord> result;
        if (b.size() < 8)
            return result;
        const quint32 n = qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(b.constData()) + 4);
        for (quint32 i = 0; i < n && 8 + 44 * (i + 1) <= quint32(b.size()); ++i)
            result.push_back(decodeRawRecord(b, int(i)));
        return result;
    }

    std::vector<qint32> recordIds() const
    {
        std::vector<qint32> ids;
        for (const RawRecord &record: records())
            ids.push_back(record.id);
        return ids;
    }

private:
    QFile m_file;
};

// A child process with its own watcher on a key (tests/helpers/brindle2_usage_helper).
class UsageHelperProcess
{
public:
    // With a user id (a test run by root), the helper runs as that user.
    UsageHelperProcess(const QString &key, const QString &logBaseName, const QString &userId = QString()):
        m_logBaseName(logBaseName)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{key, logBaseName};
        if (!userId.isEmpty())
            arguments << userId;
        m_process.start(QStringLiteral(OV_TEST_HELPER_DIR "/brindle2_usage_helper"), arguments);
    }
    // Asks the helper to quit; kills it when it does not.
    ~UsageHelperProcess()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The next line of output, or an empty text after the time-out.
    QString readLine(int timeoutMs = 10000) { return readTestHelperLine(m_process, timeoutMs); }

    QString command(const QString &line)
    {
        m_process.write((line + QLatin1Char('\n')).toUtf8());
        m_process.waitForBytesWritten(5000);
        return readLine();
    }

    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

    QString log() const
    {
        QFile file(m_logBaseName + QLatin1String(".log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QString m_logBaseName;
    QProcess m_process;
};

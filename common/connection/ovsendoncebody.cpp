#include "connection/ovsendoncebody.h"

#include <QtNetwork/QNetworkReply>

#include <cstring>

OvSendOnceBody::OvSendOnceBody(const QByteArray &data):
    m_data(data)
{
    // Unbuffered: pos() is where the next read starts, nothing read ahead.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool OvSendOnceBody::seek(qint64 pos)
{
    // Only the position the body is at: going back would send it again.
    return pos == this->pos() && QIODevice::seek(pos);
}

qint64 OvSendOnceBody::readData(char *data, qint64 maxSize)
{
    const qint64 from = pos();
    const qint64 count = qBound<qint64>(0, m_data.size() - from, maxSize);
    if (count > 0)
        std::memcpy(data, m_data.constData() + from, size_t(count));
    return count;
}

bool OvSendOnceBody::isClosedBeforeTheAnswer(const QNetworkReply *reply)
{
    return reply->error() == QNetworkReply::ContentReSendError;
}

QString OvSendOnceBody::closedText()
{
    return QStringLiteral("Connection closed");
}

/*
 * Builds the message of the exception once, in the constructor, into a fixed buffer inside the
 * object. Copies then move plain bytes and what() returns a pointer into the object, valid as long
 * as it lives.
 */
#include "network/socketexception.h"

#include <cerrno>
#include <cstring>

#include "network/socketsystem_p.h"

SocketException::SocketException(const QString &message, bool includeSystemMessage)
{
    // Read first, because the string work below may change errno.
    const int savedErrno = errno;
    QString text = message;
    if (includeSystemMessage)
        text += QLatin1String(": ") + net::errnoText(savedErrno);
    const QByteArray ascii = text.toLatin1();
    // Keeps one byte for the terminating zero: a text of 1500 characters is cut to 1023.
    const size_t n = qMin<size_t>(size_t(ascii.size()), bufferSize - 1);
    std::memcpy(m_buffer, ascii.constData(), n);
    m_buffer[n] = '\0';
}

SocketException::SocketException(const SocketException &other) noexcept:
    std::exception(other)
{
    std::memcpy(m_buffer, other.m_buffer, bufferSize);
}

SocketException &SocketException::operator=(const SocketException &other) noexcept
{
    std::memcpy(m_buffer, other.m_buffer, bufferSize);
    return *this;
}

SocketException::~SocketException() = default;

const char *SocketException::what() const noexcept
{
    return m_buffer;
}

#pragma once

#include <QtCore/QString>

#include <exception>

// The exception of the throwing socket form. The message is kept in a fixed
// buffer so that copying the exception never allocates: at most 1023
// characters of the message (as ASCII), then a terminating zero.
class SocketException: public std::exception
{
public:
    // includeSystemMessage appends ": " and the C library's text for the
    // current errno.
    explicit SocketException(const QString &message, bool includeSystemMessage = false);
    SocketException(const SocketException &other) noexcept;
    SocketException &operator=(const SocketException &other) noexcept;
    ~SocketException() override;

    const char *what() const noexcept override;

    static constexpr int bufferSize = 1024;

private:
    char m_buffer[bufferSize];
};

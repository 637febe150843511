#pragma once

#include <string>

#include <QtCore/QFile>
#include <QtCore/QString>

#include <gtest/gtest.h>

// Bytes of fixtures/<name>.bin, encoded outside the code by
// fixtures/make_fixtures.sh and compiled into the test program.
inline std::string protoFixture(const char *name)
{
    QFile file(QStringLiteral(":/proto_fixtures/%1.bin").arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing fixture " << name;
        return std::string();
    }
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

template <class Message>
bool parseBytes(Message *message, const std::string &bytes)
{
    return message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

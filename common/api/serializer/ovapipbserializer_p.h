#pragma once

#include <string>

#include <google/protobuf/arena.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QString>

#include "api/proto/resource.pb.h"
#include "api/serializer/ovapiserializer.h"

// Shared by the private sources of the protobuf serializer.
namespace OvPbSerialization {

// Parses the whole of data into message, which the protobuf parse checks for
// every required field; otherwise throws OvSerializationException with the
// text translated in the context "OvApiPbSerializer".
template <class Message>
void parseOrThrow(Message &message, const QByteArray &data, const char *failureText)
{
    if (!message.ParseFromArray(data.constData(), data.size()))
        throw OvSerializationException(QCoreApplication::translate("OvApiPbSerializer", failureText));
}

// A new message on the arena: the long lists of resources parse faster and
// go away with the arena at once.
template <class Message>
Message &arenaMessage(google::protobuf::Arena &arena)
{
    return *google::protobuf::Arena::CreateMessage<Message>(&arena);
}

// Replaces data with the encoding of message; required fields are not checked.
template <class Message>
void encode(const Message &message, QByteArray &data)
{
    const size_t size = message.ByteSizeLong();
    QByteArray bytes(int(size), Qt::Uninitialized);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<quint8 *>(bytes.data()));
    data = bytes;
}

// Replaces data with a pb::Resources of one resource per object, each filled
// by fill.
template <class List, class Fill>
void encodeResources(const List &objects, Fill fill, QByteArray &data)
{
    google::protobuf::Arena arena;
    pb::Resources &message = arenaMessage<pb::Resources>(arena);
    for (const auto &object: objects)
        fill(*message.add_resource(), object);
    encode(message, data);
}

inline QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

inline std::string toUtf8(const QString &text)
{
    // Most texts are ASCII, whose UTF-8 is the same bytes: they are narrowed
    // straight into the result, without a QByteArray on the way.
    const int size = text.size();
    const QChar *chars = text.constData();
    std::string result(size_t(size), '\0');
    for (int i = 0; i < size; ++i) {
        const ushort unit = chars[i].unicode();
        if (unit >= 0x80) {
            const QByteArray bytes = text.toUtf8();
            return std::string(bytes.constData(), size_t(bytes.size()));
        }
        result[size_t(i)] = char(unit);
    }
    return result;
}

inline std::string toLatin1(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// Writes "Can't create resource with id=<id>" at WARNING into the log.
void logUncreatedResource(int id);

// Appends what parse makes of each resource, in order; a resource it makes
// nothing of is logged and skipped.
template <class List, class Resources, class Parse>
void parseEach(List &list, const Resources &pbResources, Parse parse)
{
    for (const auto &pbResource: pbResources) {
        if (const auto resource = parse(pbResource))
            list.append(resource);
        else
            logUncreatedResource(pbResource.id());
    }
}

} // namespace OvPbSerialization

/*
 * Builds blocks of the event stream for tests to send. The builders for single kinds of message
 * start from eventMessage(), which sets type and sequence number, add an extension where the kind
 * has one, and end in eventBlock(). Its message form serializes and leaves the length to the byte
 * form, which also frames payloads that are no message.
 */
#pragma once

#include <QtCore/QByteArray>

#include <string>

#include "api/proto/message.pb.h"

// One event-stream block: the 4-byte big-endian length, then the message.
inline QByteArray eventBlock(const QByteArray &payload)
{
    // The length counts the payload without its own four bytes: 300 bytes give 0x0000012c, sent as
    // 00 00 01 2c.
    const quint32 length = quint32(payload.size());
    QByteArray block;
    block.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    block.append(payload);
    return block;
}

inline QByteArray eventBlock(const pb::Message &message)
{
    const std::string bytes = message.SerializeAsString();
    return eventBlock(QByteArray(bytes.data(), int(bytes.size())));
}

inline pb::Message eventMessage(pb::Message_Type type, quint32 seqNumber)
{
    pb::Message message;
    message.set_type(type);
    message.set_seqnumber(seqNumber);
    return message;
}

inline QByteArray pingBlock(quint32 seqNumber = 1)
{
    return eventBlock(eventMessage(pb::Message_Type_Ping, seqNumber));
}

inline QByteArray initialBlock(quint32 seqNumber)
{
    pb::Message message = eventMessage(pb::Message_Type_Initial, seqNumber);
    // Asking for the mutable extension creates it, so the message carries an empty InitialMessage
    // instead of none.
    message.MutableExtension(pb::InitialMessage::message);
    return eventBlock(message);
}

// A ResourceStatusChange of that resource.
inline QByteArray statusBlock(int resourceId, int status, quint32 seqNumber = 2)
{
    pb::Message message = eventMessage(pb::Message_Type_ResourceStatusChange, seqNumber);
    pb::Resource *resource = message.MutableExtension(pb::ResourceMessage::message)->mutable_resource();
    resource->set_type(pb::Resource_Type_Server);
    resource->set_id(resourceId);
    resource->set_guid("guid-" + std::to_string(resourceId));
    resource->set_status(pb::Resource_Status(status));
    return eventBlock(message);
}

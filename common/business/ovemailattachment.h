#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

// One attachment of an outgoing e-mail: a plain record.
struct OvEmailAttachment
{
    QString fileName;
    // Any bytes, zero bytes included.
    QByteArray content;
    QString mimeType;
};

typedef QSharedPointer<OvEmailAttachment> OvEmailAttachmentPtr;
typedef QList<OvEmailAttachmentPtr> OvEmailAttachmentList;

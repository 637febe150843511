#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

class QIODevice;

// One attachment of an outgoing e-mail: a plain record.
struct OvEmailAttachment
{
    OvEmailAttachment() = default;
    // Reads the device to its end, opening it read-only first when it is not
    // open yet; a device that cannot be opened gives empty content.
    OvEmailAttachment(const QString &fileName, QIODevice &device, const QString &mimeType);
    // Reads the file whole (a resource path works too); an unreadable file
    // gives empty content.
    OvEmailAttachment(const QString &fileName, const QString &filePath, const QString &mimeType);

    QString fileName;
    // Any bytes, zero bytes included.
    QByteArray content;
    QString mimeType;
};

typedef QSharedPointer<OvEmailAttachment> OvEmailAttachmentPtr;
typedef QList<OvEmailAttachmentPtr> OvEmailAttachmentList;

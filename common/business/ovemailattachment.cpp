/*
 * Builds an attachment by reading its source whole into memory; both constructors share one
 * helper, which opens the source only when needed.
 */
#include "business/ovemailattachment.h"

#include <QtCore/QFile>

#include "business/ovbusinessresources.h"

namespace {

QByteArray readAll(QIODevice &device)
{
    // A device that is already open is read from its current position, not from the start.
    if (!device.isOpen() && !device.open(QIODevice::ReadOnly))
        return QByteArray();
    return device.readAll();
}

} // namespace

OvEmailAttachment::OvEmailAttachment(const QString &fileName, QIODevice &device, const QString &mimeType):
    fileName(fileName),
    content(readAll(device)),
    mimeType(mimeType)
{
}

OvEmailAttachment::OvEmailAttachment(const QString &fileName, const QString &filePath, const QString &mimeType):
    fileName(fileName),
    mimeType(mimeType)
{
    // The compiled-in pictures are the usual source.
    ovInitBusinessResources();
    QFile file(filePath);
    content = readAll(file);
}

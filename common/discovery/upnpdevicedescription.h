#pragma once

#include <QtCore/QtGlobal>

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QtXml/QXmlDefaultHandler>

#include "discovery/upnpdevicesearcher.h"

// Reads the five detail fields out of a device description. The texts of
// "friendlyName", "manufacturer", "modelName", "serialNumber" and
// "presentationURL" (qualified names, exactly: "upnp:friendlyName" does not
// count) at any depth replace the field, so the last element of each name in
// document order wins. One handler serves one document.
class UpnpDeviceDescriptionSaxHandler: public QXmlDefaultHandler
{
public:
    UpnpDeviceDescriptionSaxHandler() = default;
    ~UpnpDeviceDescriptionSaxHandler() override;

    bool startDocument() override;
    bool endDocument() override;
    bool startElement(const QString &namespaceURI, const QString &localName, const QString &qName,
        const QXmlAttributes &atts) override;
    bool endElement(const QString &namespaceURI, const QString &localName, const QString &qName) override;
    bool characters(const QString &ch) override;

    UpnpDeviceDetails details() const { return m_details; }

private:
    UpnpDeviceDetails m_details;
    QString m_currentElement;
};

// The details of a description; false when the XML is not well-formed.
bool parseUpnpDeviceDescription(const QByteArray &xml, UpnpDeviceDetails *details);

QT_WARNING_POP

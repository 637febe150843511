/*
 * Turns the XML of a UPnP device description into UpnpDeviceDetails with Qt's SAX reader. The
 * handler remembers the element that was opened last, and the text that follows is stored in the
 * field of that name. parseUpnpDeviceDescription runs one handler over one document and copies the
 * fields out only after the whole document has parsed.
 */
#include "upnpdevicedescription.h"

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

UpnpDeviceDescriptionSaxHandler::~UpnpDeviceDescriptionSaxHandler() = default;

bool UpnpDeviceDescriptionSaxHandler::startDocument()
{
    return true;
}

bool UpnpDeviceDescriptionSaxHandler::endDocument()
{
    return true;
}

bool UpnpDeviceDescriptionSaxHandler::startElement(const QString &, const QString &, const QString &qName,
    const QXmlAttributes &)
{
    m_currentElement = qName;
    return true;
}

bool UpnpDeviceDescriptionSaxHandler::endElement(const QString &, const QString &, const QString &)
{
    // With the name cleared, the white space between a closing tag and the next opening tag
    // reaches no field.
    m_currentElement.clear();
    return true;
}

bool UpnpDeviceDescriptionSaxHandler::characters(const QString &ch)
{
    if (m_currentElement == QLatin1String("friendlyName")) {
        m_details.friendlyName = ch;
    } else if (m_currentElement == QLatin1String("manufacturer")) {
        m_details.manufacturer = ch;
    } else if (m_currentElement == QLatin1String("modelName")) {
        m_details.modelName = ch;
    } else if (m_currentElement == QLatin1String("serialNumber")) {
        m_details.serialNumber = ch;
    } else if (m_currentElement == QLatin1String("presentationURL")) {
        // One trailing slash is cut: "ui/" is stored as "ui", "ui//" as "ui/".
        m_details.presentationURL = ch.endsWith(QLatin1Char('/')) ? ch.left(ch.size() - 1) : ch;
    }
    return true;
}

bool parseUpnpDeviceDescription(const QByteArray &xml, UpnpDeviceDetails *details)
{
    UpnpDeviceDescriptionSaxHandler handler;
    QXmlSimpleReader reader;
    reader.setContentHandler(&handler);
    reader.setErrorHandler(&handler);
    QXmlInputSource input;
    input.setData(xml);
    // On failure *details keeps what the caller had in it.
    if (!reader.parse(&input))
        return false;
    *details = handler.details();
    return true;
}

QT_WARNING_POP

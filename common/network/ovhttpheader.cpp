/*
 * Keeps the fields of a message head in one ordered list and writes them out as text. Lookup,
 * replacement and removal walk the list from the front and stop at the first match, so a later
 * field of the same name stays hidden until the first is removed. The request and response classes
 * add what their first line holds, and setting that line is what makes a header valid.
 */
#include "network/ovhttpheader.h"

bool OvHttpHeader::hasKey(const QString &key) const
{
    for (const Field &f: m_fields) {
        if (f.first.compare(key, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString OvHttpHeader::value(const QString &key) const
{
    for (const Field &f: m_fields) {
        if (f.first.compare(key, Qt::CaseInsensitive) == 0)
            return f.second;
    }
    // An absent field and one with an empty value both read as empty; hasKey tells them apart.
    return QString();
}

void OvHttpHeader::addValue(const QString &key, const QString &value)
{
    m_fields.append(Field(key, value));
}

void OvHttpHeader::setValue(const QString &key, const QString &value)
{
    for (Field &f: m_fields) {
        if (f.first.compare(key, Qt::CaseInsensitive) == 0) {
            f.second = value;
            return;
        }
    }
    m_fields.append(Field(key, value));
}

void OvHttpHeader::removeValue(const QString &key)
{
    for (int i = 0; i < m_fields.size(); ++i) {
        if (m_fields[i].first.compare(key, Qt::CaseInsensitive) == 0) {
            m_fields.removeAt(i);
            return;
        }
    }
}

QString OvHttpHeader::fieldsToString() const
{
    QString text;
    for (const Field &f: m_fields)
        text += f.first + QLatin1String(": ") + f.second + QLatin1String("\r\n");
    text += QLatin1String("\r\n");
    return text;
}

OvHttpRequestHeader::OvHttpRequestHeader(const QString &method, const QString &path, int major, int minor)
{
    setRequest(method, path, major, minor);
}

void OvHttpRequestHeader::setRequest(const QString &method, const QString &path, int major, int minor)
{
    m_method = method;
    m_path = path;
    m_major = major;
    m_minor = minor;
    m_valid = true;
}

void OvHttpResponseHeader::setStatusLine(int code, const QString &reasonPhrase, int major, int minor)
{
    m_code = code;
    m_reason = reasonPhrase;
    m_major = major;
    m_minor = minor;
    m_valid = true;
}

QString OvHttpResponseHeader::toString() const
{
    // The reason goes in last, so that a "%1" inside it is not taken for a place marker.
    return QStringLiteral("HTTP/%1.%2 %3 %4\r\n").arg(m_major).arg(m_minor).arg(m_code).arg(m_reason)
        + fieldsToString();
}

#pragma once

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

// Fields of an HTTP or RTSP head: ordered as added, repeated names allowed,
// names looked up without regard to letter case.
class OvHttpHeader
{
public:
    using Field = QPair<QString, QString>;

    bool isValid() const { return m_valid; }
    int majorVersion() const { return m_major; }
    int minorVersion() const { return m_minor; }

    QList<Field> values() const { return m_fields; }
    bool hasKey(const QString &key) const;
    // The first field of that name; empty when there is none.
    QString value(const QString &key) const;
    // Appends a field, even when one of that name exists.
    void addValue(const QString &key, const QString &value);
    // Replaces the first field of that name in place, or appends one.
    void setValue(const QString &key, const QString &value);
    void removeValue(const QString &key);
    void setContentType(const QString &type) { setValue(QStringLiteral("Content-Type"), type); }

protected:
    // One "name: value\r\n" line per field, then the empty line.
    QString fieldsToString() const;

    QList<Field> m_fields;
    int m_major = 1;
    int m_minor = 1;
    bool m_valid = false;
};

class OvHttpRequestHeader: public OvHttpHeader
{
public:
    OvHttpRequestHeader() = default;
    OvHttpRequestHeader(const QString &method, const QString &path, int major = 1, int minor = 1);

    void setRequest(const QString &method, const QString &path, int major = 1, int minor = 1);
    QString method() const { return m_method; }
    QString path() const { return m_path; }

private:
    QString m_method;
    QString m_path;
};

class OvHttpResponseHeader: public OvHttpHeader
{
public:
    void setStatusLine(int code, const QString &reasonPhrase, int major = 1, int minor = 1);
    int statusCode() const { return m_code; }
    QString reasonPhrase() const { return m_reason; }

    // "HTTP/<major>.<minor> <code> <reason>\r\n", the fields and the empty line.
    QString toString() const;

private:
    int m_code = 200;
    QString m_reason;
};

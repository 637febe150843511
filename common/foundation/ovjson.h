#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtGui/QColor>

// Conversion between the program's values and JSON text. A JSON value is a
// QVariant holding only: invalid (null), bool, qint64, quint64, double,
// QString, QVariantList or QVariantMap of JSON values. 64-bit integers are
// kept exact both ways. Nothing here throws; every function may be called from
// any thread.
namespace OvJson {

// Deepest nesting of arrays and objects that parseJson accepts.
constexpr int kMaxParseDepth = 256;

// *target = the JSON text of the JSON value.
void serializeJson(const QVariant &value, QByteArray *target);
// On success *target = the parsed JSON value; on error false, *target unchanged.
bool parseJson(const QByteArray &text, QVariant *target);

// Value level, writing: *target is always assigned. A value of a type JSON
// cannot hold becomes null, with a warning naming the type.
void serialize(const QString &value, QVariant *target);
void serialize(bool value, QVariant *target);
void serialize(qint64 value, QVariant *target);
void serialize(quint64 value, QVariant *target);
void serialize(double value, QVariant *target);
void serialize(const QUuid &value, QVariant *target);
void serialize(const QColor &value, QVariant *target);
void serialize(const QStringList &value, QVariant *target);
void serialize(const QVariantList &value, QVariant *target);
void serialize(const QVariantMap &value, QVariant *target);
void serialize(const QVariant &value, QVariant *target);

// Value level, reading: *target is written only when the result is true.
bool deserialize(const QVariant &value, QVariant *target);
bool deserialize(const QVariant &value, QVariantMap *target);
bool deserialize(const QVariant &value, QVariantList *target);
bool deserialize(const QVariant &value, QString *target);
bool deserialize(const QVariant &value, QStringList *target);
bool deserialize(const QVariant &value, QUuid *target);
bool deserialize(const QVariant &value, QColor *target);

template <class T>
void serialize(const T &value, QByteArray *target)
{
    QVariant json;
    serialize(value, &json);
    serializeJson(json, target);
}

template <class T>
bool deserialize(const QByteArray &text, T *target)
{
    QVariant json;
    if (!parseJson(text, &json))
        return false;
    return deserialize(json, target);
}

} // namespace OvJson

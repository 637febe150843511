#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

// The packed form shared by the event and the action parameters: the fields
// in their fixed order, each followed by one '$', an empty field standing for
// the field's default. The form has no escaping.
namespace OvBusinessPacking {

constexpr char kSeparator = '$';

// The fields of a packed text, at most maxFields of them: each runs from the
// previous separator to the next one or to the end of the text, and cutting
// stops after the field that reached the end. An empty text gives no field.
QList<QByteArray> splitFields(const QByteArray &packed, int maxFields);

// The decimal digits at the start of the field; reading stops at the first
// byte that is no digit, so a sign or a blank in front gives 0. A longer digit
// run than the field can hold gives maximum: the value is capped, never
// wrapped.
quint64 readNumber(const QByteArray &field, quint64 maximum);

// The UTF-8 bytes of a text field. A character that would cut the packed text
// apart ('$', and with alsoLineFeed the line feed that separates list
// entries) becomes a blank, with a warning naming the field.
QByteArray packText(const QString &value, const char *key, bool alsoLineFeed = false);

} // namespace OvBusinessPacking

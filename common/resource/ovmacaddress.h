#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

// A 6-byte hardware address, in the order in which it is written; all six 0
// is the null address. A plain value without locking.
class OvMacAddress
{
public:
    OvMacAddress();
    // Six hexadecimal groups of one or two digits separated by "-" (tried
    // first) or ":", else twelve hexadecimal digits. The parse writes straight
    // into the bytes: a text that fails keeps the groups read before the
    // failure, the other bytes stay 0.
    explicit OvMacAddress(const QString &text);
    OvMacAddress(const OvMacAddress &other) = default;
    OvMacAddress &operator=(const OvMacAddress &other) = default;

    bool isNull() const;
    // Six upper-case hexadecimal pairs joined by "-".
    QString toString() const;

    const quint8 *data() const { return m_bytes; }
    // index 0 to 5; the caller keeps to that range.
    quint8 byteAt(int index) const { return m_bytes[index]; }
    void setByte(int index, quint8 value) { m_bytes[index] = value; }

    friend bool operator==(const OvMacAddress &a, const OvMacAddress &b);
    friend bool operator!=(const OvMacAddress &a, const OvMacAddress &b) { return !(a == b); }
    // Unsigned byte-wise order.
    friend bool operator<(const OvMacAddress &a, const OvMacAddress &b);

private:
    quint8 m_bytes[6];
};

// The six bytes as upper-case hexadecimal pairs joined by "-".
QString macToString(const quint8 *bytes);

// Reads six groups of one or two hexadecimal digits separated by the
// separator into bytes[0..5]; anything after the sixth group is ignored.
// Returns bytes, or null at the first malformed group, whose predecessors
// stay written.
quint8 *parseMac(const QString &text, quint8 *bytes, char separator);

// Reads twelve hexadecimal digits, two per byte; a missing or malformed pair
// gives 0. Always returns bytes.
quint8 *parseMacHex(const QString &text, quint8 *bytes);

Q_DECLARE_METATYPE(OvMacAddress)

#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

// A 6-byte hardware address.
class OvMacAddress
{
public:
    OvMacAddress();
    // Six hexadecimal pairs separated by "-" or ":", or twelve hexadecimal
    // digits. Text that does not parse gives the zero address.
    explicit OvMacAddress(const QString &text);

    bool isNull() const;
    // Six upper-case hexadecimal pairs joined by "-".
    QString toString() const;

    friend bool operator==(const OvMacAddress &a, const OvMacAddress &b);
    friend bool operator!=(const OvMacAddress &a, const OvMacAddress &b) { return !(a == b); }

private:
    quint8 m_bytes[6];
};

Q_DECLARE_METATYPE(OvMacAddress)

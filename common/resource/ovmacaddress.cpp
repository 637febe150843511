#include "ovmacaddress.h"

#include <QtCore/QStringList>

#include <cstring>

OvMacAddress::OvMacAddress()
{
    std::memset(m_bytes, 0, sizeof(m_bytes));
}

OvMacAddress::OvMacAddress(const QString &text): OvMacAddress()
{
    QStringList pairs;
    if (text.contains(QLatin1Char('-'))) {
        pairs = text.split(QLatin1Char('-'));
    } else if (text.contains(QLatin1Char(':'))) {
        pairs = text.split(QLatin1Char(':'));
    } else {
        if (text.length() != 12)
            return;
        for (int i = 0; i < 12; i += 2)
            pairs << text.mid(i, 2);
    }
    if (pairs.size() != 6)
        return;

    quint8 parsed[6];
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        const uint value = pairs.at(i).toUInt(&ok, 16);
        if (!ok || value > 0xFF || pairs.at(i).isEmpty() || pairs.at(i).length() > 2)
            return;
        parsed[i] = quint8(value);
    }
    std::memcpy(m_bytes, parsed, sizeof(m_bytes));
}

bool OvMacAddress::isNull() const
{
    for (quint8 byte: m_bytes) {
        if (byte)
            return false;
    }
    return true;
}

QString OvMacAddress::toString() const
{
    QString result;
    for (int i = 0; i < 6; ++i) {
        if (i)
            result += QLatin1Char('-');
        result += QStringLiteral("%1").arg(m_bytes[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return result;
}

bool operator==(const OvMacAddress &a, const OvMacAddress &b)
{
    return std::memcmp(a.m_bytes, b.m_bytes, sizeof(a.m_bytes)) == 0;
}

/*
 * Converts six-byte hardware addresses between text and bytes and orders them. The text
 * constructor zeroes the bytes, picks a parser by the separator it finds and lets it write
 * straight into the member array. parseMac walks the text with a moving position and stops at a
 * bad group, while parseMacHex reads fixed pairs and carries on past bad ones.
 */
#include "ovmacaddress.h"

#include <cstring>

namespace {

// The value of a lower-case hexadecimal digit, -1 for anything else.
int hexValue(char c)
{
    static const char digits[] = "0123456789abcdef";
    // strchr also finds the terminating zero, so without this test '\0' would count as a digit of
    // value 16.
    const char *found = c ? std::strchr(digits, c) : nullptr;
    return found ? int(found - digits) : -1;
}

char lowerAt(const QByteArray &text, int i)
{
    // Reading '\0' past the end lets parseMac look ahead without checking the length itself.
    if (i >= text.size())
        return '\0';
    const char c = text.at(i);
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

OvMacAddress::OvMacAddress()
{
    std::memset(m_bytes, 0, sizeof(m_bytes));
}

OvMacAddress::OvMacAddress(const QString &text): OvMacAddress()
{
    if (text.contains(QLatin1Char('-')))
        parseMac(text, m_bytes, '-');
    else if (text.contains(QLatin1Char(':')))
        parseMac(text, m_bytes, ':');
    else
        parseMacHex(text, m_bytes);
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
    return macToString(m_bytes);
}

bool operator==(const OvMacAddress &a, const OvMacAddress &b)
{
    return std::memcmp(a.m_bytes, b.m_bytes, sizeof(a.m_bytes)) == 0;
}

bool operator<(const OvMacAddress &a, const OvMacAddress &b)
{
    return std::memcmp(a.m_bytes, b.m_bytes, sizeof(a.m_bytes)) < 0;
}

QString macToString(const quint8 *bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    QString result;
    // Twelve digits and five dashes.
    result.reserve(17);
    for (int i = 0; i < 6; ++i) {
        if (i)
            result += QLatin1Char('-');
        result += QLatin1Char(digits[bytes[i] >> 4]);
        result += QLatin1Char(digits[bytes[i] & 0xF]);
    }
    return result;
}

quint8 *parseMac(const QString &text, quint8 *bytes, char separator)
{
    const QByteArray latin = text.toLatin1();
    int pos = 0;
    for (int group = 0; group < 6; ++group) {
        const int first = hexValue(lowerAt(latin, pos));
        if (first < 0)
            return nullptr;
        int value = first;
        const char next = lowerAt(latin, pos + 1);
        const bool last = group == 5;
        // Takes a one-digit group: the separator follows at once or, after the sixth group, the
        // end of the text or white space. "A-" gives 10 and moves on by 2; "1A-" takes the other
        // branch, gives 1 * 16 + 10 = 26 and moves on by 3.
        if ((!last && next == separator) || (last && (next == '\0' || isSpace(next)))) {
            pos += 2;
        } else {
            const int second = hexValue(next);
            if (second < 0)
                return nullptr;
            value = first * 16 + second;
            if (!last && lowerAt(latin, pos + 2) != separator)
                return nullptr;
            pos += 3;
        }
        bytes[group] = quint8(value);
    }
    return bytes;
}

quint8 *parseMacHex(const QString &text, quint8 *bytes)
{
    const QString upper = text.toUpper();
    for (int i = 0; i < 12; i += 2) {
        bool ok = false;
        // Past the end mid() returns an empty string, which fails to convert. "AABB" therefore
        // gives AA, BB and four zero bytes.
        const uint value = upper.mid(i, 2).toUInt(&ok, 16);
        bytes[i / 2] = ok ? quint8(value) : 0;
    }
    return bytes;
}

/*
 * Cuts packed parameter text into fields, reads numbers from them and prepares text for packing,
 * working on bytes throughout and keeping no state.
 */
#include "business/ovbusinesspacking_p.h"

#include "foundation/ovlog.h"

namespace OvBusinessPacking {

QList<QByteArray> splitFields(const QByteArray &packed, int maxFields)
{
    QList<QByteArray> fields;
    if (packed.isEmpty())
        return fields;
    int previous = -1;
    for (int i = 0; i < maxFields; ++i) {
        int end = packed.indexOf(kSeparator, previous + 1);
        if (end < 0)
            end = packed.size();
        // A closing separator yields one more, empty field if the limit allows: "a$b$" gives "a",
        // "b" and "" for a limit of 3, but "a", "b" for 2.
        fields.append(packed.mid(previous + 1, end - previous - 1));
        if (end >= packed.size())
            break;
        previous = end;
    }
    return fields;
}

quint64 readNumber(const QByteArray &field, quint64 maximum)
{
    quint64 value = 0;
    for (const char c: field) {
        if (c < '0' || c > '9')
            break;
        const quint64 digit = quint64(c - '0');
        // Tested before multiplying, so nothing overflows. With maximum 255 and value 25, digit 5
        // passes and digit 6 returns 255. The subtraction needs a maximum of at least 9.
        if (value > (maximum - digit) / 10u)
            return maximum;
        value = value * 10u + digit;
    }
    return value;
}

QByteArray packText(const QString &value, const char *key, bool alsoLineFeed)
{
    QByteArray bytes = value.toUtf8();
    bool replaced = false;
    for (char &c: bytes) {
        if (c == kSeparator || (alsoLineFeed && c == '\n')) {
            c = ' ';
            replaced = true;
        }
    }
    if (replaced) {
        ovWarning(QStringLiteral("The value of \"%1\" holds a character that the packed form cannot carry; "
                                 "it is packed as a blank.")
                      .arg(QLatin1String(key)));
    }
    return bytes;
}

} // namespace OvBusinessPacking

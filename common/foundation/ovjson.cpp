/*
 * Turns program values into JSON text and back, in two stages each way. For writing, the serialize
 * overloads reduce a value to the few variant types that writeValue knows, and writeValue appends
 * their text recursively. For reading, Parser builds a variant tree from the bytes, and the
 * deserialize overloads check the types in it and convert them. Parsed values and converted lists
 * are built in locals and assigned at the end, which is how a failed read leaves its target alone.
 * The functions share no mutable state.
 */
#include "ovjson.h"

#include <QtCore/QLocale>

#include <cmath>
#include <cstdio>
#include <limits>

#include "ovlog.h"
#include "ovsystemutils.h"

namespace OvJson {

namespace {

// Works on UTF-8 bytes rather than characters. Each byte of a multi-byte sequence is 0x80 or
// above, so none can be mistaken for a quote, a backslash or a control character, and non-ASCII
// text goes out unescaped.
void writeString(const QString &text, QByteArray *out)
{
    out->append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char ch: utf8) {
        // Where char is signed, a byte such as 0xC3 would be negative and would pass the test for
        // control characters below.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                out->append(escaped);
            } else {
                out->append(ch);
            }
        }
    }
    out->append('"');
}

// Knows only the types that the serialize overloads produce. A variant holding a plain int, for
// example, has no case here and is written as null, so values have to go through serialize first.
// Each nesting level costs one recursive call, and the depth is not limited here.
void writeValue(const QVariant &value, QByteArray *out)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        out->append(value.toBool() ? "true" : "false");
        return;
    case QMetaType::LongLong:
        out->append(QByteArray::number(value.toLongLong()));
        return;
    case QMetaType::ULongLong:
        out->append(QByteArray::number(value.toULongLong()));
        return;
    case QMetaType::Double: {
        const double d = value.toDouble();
        // JSON has no notation for infinity or NaN.
        if (!std::isfinite(d)) {
            out->append("null");
            return;
        }
        // The fewest digits that still read back as the same double, so 0.1 stays 0.1. A whole
        // value such as 2.0 is written as 2 and is therefore read back as a qint64.
        out->append(QString::number(d, 'g', QLocale::FloatingPointShortest).toLatin1());
        return;
    }
    case QMetaType::QString:
        writeString(value.toString(), out);
        return;
    case QMetaType::QVariantList: {
        out->append('[');
        bool first = true;
        for (const QVariant &element: value.toList()) {
            if (!first)
                out->append(", ");
            first = false;
            writeValue(element, out);
        }
        out->append(']');
        return;
    }
    case QMetaType::QVariantMap: {
        out->append('{');
        const QVariantMap map = value.toMap();
        bool first = true;
        // The map iterates in ascending key order, so equal maps give identical text.
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (!first)
                out->append(", ");
            first = false;
            writeString(it.key(), out);
            out->append(": ");
            writeValue(it.value(), out);
        }
        out->append('}');
        return;
    }
    default:
        // Invalid, and anything that is no JSON value.
        out->append("null");
        return;
    }
}

// Recursive-descent reader over the whole text; every step checks the end.
class Parser
{
public:
    // Keeps pointers into text instead of a copy, so the array must outlive the parser and stay
    // unmodified.
    explicit Parser(const QByteArray &text): m_p(text.constData()), m_end(text.constData() + text.size()) {}

    // Succeeds only if a single value and optional white space use up the whole text: "1 x" fails
    // here although the value itself was read.
    bool parseDocument(QVariant *out)
    {
        if (!parseValue(out, 0))
            return false;
        skipSpace();
        return m_p == m_end;
    }

private:
    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    // Moves the position only when the whole word matches. It doesn't look at what follows:
    // "truex" passes here and is rejected by the caller, which finds the x where the text, a comma
    // or a bracket should come.
    bool literal(const char *word)
    {
        const char *p = m_p;
        for (; *word; ++word, ++p) {
            if (p >= m_end || *p != *word)
                return false;
        }
        m_p = p;
        return true;
    }

    // depth counts the arrays and objects already open around this value. The document starts at 0
    // and each bracket passes on one more, so 256 nested brackets are accepted and the 257th is
    // refused, which bounds the recursion and its use of the stack.
    bool parseValue(QVariant *out, int depth)
    {
        skipSpace();
        if (m_p >= m_end)
            return false;
        switch (*m_p) {
        case '{': return parseObject(out, depth + 1);
        case '[': return parseArray(out, depth + 1);
        case '"': {
            QString s;
            if (!parseString(&s))
                return false;
            *out = s;
            return true;
        }
        case 't':
            if (!literal("true"))
                return false;
            *out = true;
            return true;
        case 'f':
            if (!literal("false"))
                return false;
            *out = false;
            return true;
        case 'n':
            if (!literal("null"))
                return false;
            *out = QVariant();
            return true;
        // Everything else has to be a number; a stray character fails there for want of a digit.
        default: return parseNumber(out);
        }
    }

    enum Step
    {
        NextElement,
        Closed,
        Malformed
    };

    // After an element of an array or object: a ',' (another element
    // follows) or the closing bracket, both consumed.
    Step afterElement(char close)
    {
        skipSpace();
        if (m_p >= m_end)
            return Malformed;
        if (*m_p == ',') {
            ++m_p;
            return NextElement;
        }
        if (*m_p != close)
            return Malformed;
        ++m_p;
        return Closed;
    }

    // Expects the position to be on the opening brace, as parseValue leaves it.
    bool parseObject(QVariant *out, int depth)
    {
        if (depth > kMaxParseDepth)
            return false;
        ++m_p; // '{'
        QVariantMap map;
        skipSpace();
        // The empty object is handled before the loop because the loop insists on a key. For the
        // same reason a trailing comma, as in {"a":1,}, is an error.
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            *out = map;
            return true;
        }
        for (;;) {
            skipSpace();
            QString key;
            // The quote has to be checked here, since parseString skips its first byte without
            // looking at it.
            if (m_p >= m_end || *m_p != '"' || !parseString(&key))
                return false;
            skipSpace();
            if (m_p >= m_end || *m_p != ':')
                return false;
            ++m_p;
            QVariant element;
            if (!parseValue(&element, depth))
                return false;
            // insert replaces an existing entry, so the last of several equal keys wins:
            // {"a":1,"a":2} gives 2.
            map.insert(key, element);
            switch (afterElement('}')) {
            // Inside the switch, continue still applies to the enclosing loop and goes on to the
            // next key.
            case NextElement: continue;
            case Closed: *out = map; return true;
            case Malformed: return false;
            }
        }
    }

    // The counterpart of parseObject without keys. A trailing comma fails here too: after it
    // parseValue meets the closing bracket and finds no number.
    bool parseArray(QVariant *out, int depth)
    {
        if (depth > kMaxParseDepth)
            return false;
        ++m_p; // '['
        QVariantList list;
        skipSpace();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            *out = list;
            return true;
        }
        for (;;) {
            QVariant element;
            if (!parseValue(&element, depth))
                return false;
            list.append(element);
            switch (afterElement(']')) {
            case NextElement: continue;
            case Closed: *out = list; return true;
            case Malformed: return false;
            }
        }
    }

    // Reads exactly four hex digits, shifting in four bits for each: 00e9 gives 0xe9. On a bad
    // digit the position stays wherever reading stopped, so the caller must either fail or restore
    // it.
    bool hex4(uint *value)
    {
        if (m_end - m_p < 4)
            return false;
        uint v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_p++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= uint(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= uint(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= uint(c - 'A' + 10);
            else
                return false;
        }
        *value = v;
        return true;
    }

    bool parseString(QString *out)
    {
        ++m_p; // '"'
        QByteArray utf8;
        QString result;
        auto flush = [&]() {
            result += QString::fromUtf8(utf8);
            utf8.clear();
        };
        while (m_p < m_end) {
            const char c = *m_p++;
            if (c == '"') {
                flush();
                *out = result;
                return true;
            }
            // JSON requires control characters inside a string to be escaped, so a raw line feed
            // or tab ends the parse.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                utf8.append(c);
                continue;
            }
            if (m_p >= m_end)
                return false;
            const char e = *m_p++;
            switch (e) {
            case '"': utf8.append('"'); break;
            case '\\': utf8.append('\\'); break;
            case '/': utf8.append('/'); break;
            case 'b': utf8.append('\b'); break;
            case 'f': utf8.append('\f'); break;
            case 'n': utf8.append('\n'); break;
            case 'r': utf8.append('\r'); break;
            case 't': utf8.append('\t'); break;
            case 'u': {
                uint code = 0;
                if (!hex4(&code))
                    return false;
                flush();
                if (QChar::isHighSurrogate(code) && m_end - m_p >= 6 && m_p[0] == '\\' && m_p[1] == 'u') {
                    const char *save = m_p;
                    m_p += 2;
                    uint low = 0;
                    if (hex4(&low) && QChar::isLowSurrogate(low)) {
                        result += QChar(ushort(code));
                        result += QChar(ushort(low));
                        break;
                    }
                    // What followed was no low surrogate. Going back lets the main loop read it as
                    // an escape of its own, or fail on its bad digits, while the single high
                    // surrogate is kept as it is.
                    m_p = save;
                }
                result += QChar(ushort(code));
                break;
            }
            default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    // Scans the extent of the number first and converts it afterwards. A digit is required before
    // the point, after it and in the exponent, so ".5", "1." and "1e" fail. Leading zeros are
    // accepted: 007 reads as 7.
    bool parseNumber(QVariant *out)
    {
        const char *start = m_p;
        if (m_p < m_end && *m_p == '-')
            ++m_p;
        const char *digits = m_p;
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
        if (m_p == digits)
            return false;
        // A point or an exponent makes the value a double even when it is whole, as with 1.0 or
        // 1e3.
        bool integral = true;
        if (m_p < m_end && *m_p == '.') {
            integral = false;
            ++m_p;
            const char *fraction = m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
            if (m_p == fraction)
                return false;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            integral = false;
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            const char *exponent = m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
            if (m_p == exponent)
                return false;
        }
        const QByteArray token(start, int(m_p - start));
        bool ok = false;
        // Tries the exact types first: 9223372036854775807 still fits qint64, 9223372036854775808
        // needs quint64, and 18446744073709551616 fits neither and becomes the nearest double.
        if (integral) {
            const qint64 i = token.toLongLong(&ok);
            if (ok) {
                *out = i;
                return true;
            }
            const quint64 u = token.toULongLong(&ok);
            if (ok) {
                *out = u;
                return true;
            }
        }
        const double d = token.toDouble(&ok);
        if (!ok)
            return false;
        *out = d;
        return true;
    }

    // The next unread byte; it never passes m_end, which is one past the last byte. No terminating
    // zero is relied on.
    const char *m_p;
    const char *m_end;
};

} // namespace

void serializeJson(const QVariant &value, QByteArray *target)
{
    // writeValue only appends, so starting from an empty array is what makes the result replace
    // the old content of the target.
    QByteArray out;
    writeValue(value, &out);
    *target = out;
}

bool parseJson(const QByteArray &text, QVariant *target)
{
    // The parser may already have stored a value when trailing text makes the document fail, so it
    // must not write to the caller's variant directly.
    QVariant parsed;
    Parser parser(text);
    if (!parser.parseDocument(&parsed))
        return false;
    *target = parsed;
    return true;
}

void serialize(const QString &value, QVariant *target) { *target = value; }
void serialize(bool value, QVariant *target) { *target = value; }
void serialize(qint64 value, QVariant *target) { *target = value; }
void serialize(quint64 value, QVariant *target) { *target = value; }
void serialize(double value, QVariant *target) { *target = value; }
// The text form has braces, and a null id becomes the all-zero form, which deserialize accepts
// again.
void serialize(const QUuid &value, QVariant *target) { *target = value.toString(); }
// name() gives #rrggbb, so the alpha channel is not kept.
void serialize(const QColor &value, QVariant *target) { *target = value.name(); }

void serialize(const QStringList &value, QVariant *target)
{
    QVariantList list;
    list.reserve(value.size());
    for (const QString &s: value)
        list.append(s);
    *target = list;
}

void serialize(const QVariantList &value, QVariant *target)
{
    QVariantList list;
    list.reserve(value.size());
    for (const QVariant &element: value) {
        // Appends an empty element and fills it in place. The pointer stays valid because the list
        // doesn't grow again until the call returns.
        list.append(QVariant());
        serialize(element, &list.last());
    }
    *target = list;
}

void serialize(const QVariantMap &value, QVariant *target)
{
    QVariantMap map;
    for (auto it = value.constBegin(); it != value.constEnd(); ++it) {
        QVariant converted;
        serialize(it.value(), &converted);
        map.insert(it.key(), converted);
    }
    *target = map;
}

// Chooses by the type found at run time and widens numbers to the types that writeValue knows.
// Lists and maps go to their overloads, which call back here for each element, so a whole tree is
// converted.
void serialize(const QVariant &value, QVariant *target)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
        *target = QVariant();
        return;
    case QMetaType::Bool:
        *target = value.toBool();
        return;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::SChar:
    // A char counts as a number here and 'A' becomes 65, whereas a QChar becomes text.
    case QMetaType::Char:
        *target = value.toLongLong();
        return;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        *target = value.toULongLong();
        return;
    case QMetaType::Double:
    // Widening shows a float's true value: 0.1f is written as 0.10000000149011612.
    case QMetaType::Float:
        *target = value.toDouble();
        return;
    case QMetaType::QChar:
    case QMetaType::QString:
        *target = value.toString();
        return;
    case QMetaType::QVariantMap:
        serialize(value.toMap(), target);
        return;
    case QMetaType::QVariantList:
        serialize(value.toList(), target);
        return;
    case QMetaType::QStringList:
        serialize(value.toStringList(), target);
        return;
    case QMetaType::QColor:
        serialize(value.value<QColor>(), target);
        return;
    // A QUuid inside a variant ends up here as well; its own overload is chosen only when the
    // caller passes a QUuid directly.
    default:
        ovWarning(QStringLiteral("Type '%1' is not supported for JSON serialization.")
                      .arg(QLatin1String(QMetaType::typeName(value.userType()))));
        *target = QVariant();
        return;
    }
}

// Takes any value, null included.
bool deserialize(const QVariant &value, QVariant *target)
{
    *target = value;
    return true;
}

bool deserialize(const QVariant &value, QVariantMap *target)
{
    // The exact type is required, so null is not taken for an empty map.
    if (value.userType() != QMetaType::QVariantMap)
        return false;
    *target = value.toMap();
    return true;
}

bool deserialize(const QVariant &value, QVariantList *target)
{
    if (value.userType() != QMetaType::QVariantList)
        return false;
    *target = value.toList();
    return true;
}

bool deserialize(const QVariant &value, QString *target)
{
    // Lists convert to text in Qt only in special cases; JSON never wants that.
    const int type = value.userType();
    if (!value.isValid() || type == QMetaType::QVariantList || type == QMetaType::QVariantMap
        || type == QMetaType::QStringList)
        return false;
    // convert() changes the variant in place, hence the copy. Numbers and bools are accepted as
    // text: 5 gives "5" and true gives "true".
    QVariant copy = value;
    if (!copy.convert(QMetaType::QString))
        return false;
    *target = copy.toString();
    return true;
}

// A single element that cannot become text, such as null or a nested list, fails the whole list.
bool deserialize(const QVariant &value, QStringList *target)
{
    if (value.userType() != QMetaType::QVariantList)
        return false;
    QStringList result;
    for (const QVariant &element: value.toList()) {
        QString s;
        if (!deserialize(element, &s))
            return false;
        result.append(s);
    }
    *target = result;
    return true;
}

bool deserialize(const QVariant &value, QUuid *target)
{
    // Null stands for the null id, so it succeeds.
    if (!value.isValid()) {
        *target = QUuid();
        return true;
    }
    if (value.userType() != QMetaType::QString)
        return false;
    const QString text = value.toString();
    const QUuid uuid(text);
    // QUuid yields a null id both for malformed text and for a genuine all-zero id. Comparing with
    // the two spellings of the latter tells them apart, so that only malformed text fails.
    if (uuid.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000")
        && text != QLatin1String("{00000000-0000-0000-0000-000000000000}"))
        return false;
    *target = uuid;
    return true;
}

// Only the type decides the result: each string gives true, with whatever color ovParseColor
// returns for it.
bool deserialize(const QVariant &value, QColor *target)
{
    if (value.userType() != QMetaType::QString)
        return false;
    *target = ovParseColor(value.toString(), QColor());
    return true;
}

} // namespace OvJson

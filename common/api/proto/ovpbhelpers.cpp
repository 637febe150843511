/*
 * Bridges gaps between the generated protobuf classes and the program: event kinds the closed enum
 * does not declare, empty passwords, and protobuf's log output. The event kind lives either in the
 * declared field or among the unknown fields; the setter keeps it in one place only, and the
 * getter looks at the declared field first. The log handler is installed by a static object while
 * the program loads.
 */
#include "api/proto/ovpbhelpers.h"

#include <cstdio>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include "api/proto/businessRule.pb.h"
#include "api/proto/user.pb.h"
#include "foundation/ovlog.h"

namespace {

constexpr int kEventTypeFieldNumber = pb::BusinessRule::kEventTypeFieldNumber;

} // namespace

int ovBusinessEventTypeNumber(const pb::BusinessRule &rule)
{
    if (rule.has_eventtype())
        return rule.eventtype();

    const google::protobuf::UnknownFieldSet &unknown = rule.unknown_fields();
    int number = pb::NotDefinedEvent;
    // A repeated occurrence of a singular field replaces the earlier one, so
    // the last raw value wins, as it would for a declared value.
    for (int i = 0; i < unknown.field_count(); ++i) {
        const google::protobuf::UnknownField &field = unknown.field(i);
        // The type is checked as well as the number, because varint() may be called only on a
        // varint field.
        if (field.number() == kEventTypeFieldNumber
            && field.type() == google::protobuf::UnknownField::TYPE_VARINT) {
            // int32 fields travel sign-extended to 64 bits; keep the low half.
            number = static_cast<qint32>(static_cast<quint32>(field.varint()));
        }
    }
    return number;
}

void ovSetBusinessEventTypeNumber(pb::BusinessRule *rule, int number)
{
    // Unknown fields are written after the declared ones, so a raw 501 left here would override a
    // newly set 500 when the rule is parsed again.
    rule->mutable_unknown_fields()->DeleteByNumber(kEventTypeFieldNumber);
    if (pb::BusinessEventType_IsValid(number)) {
        rule->set_eventtype(static_cast<pb::BusinessEventType>(number));
        return;
    }
    // A declared kind left set would hide the raw number, since the getter returns eventType
    // first.
    rule->clear_eventtype();
    // Widened with its sign, as int32 travels: -1 becomes 64 one bits, and the getter's low half
    // gives -1 again.
    rule->mutable_unknown_fields()->AddVarint(
        kEventTypeFieldNumber, static_cast<quint64>(static_cast<qint64>(number)));
}

void ovSetUserPassword(pb::User *user, const QString &password)
{
    if (password.isEmpty()) {
        user->clear_password();
        return;
    }
    const QByteArray utf8 = password.toUtf8();
    user->set_password(utf8.constData(), static_cast<size_t>(utf8.size()));
}

namespace {

// FATAL lines keep their name in the text but are logged at the error level; a level not listed in
// the switch is logged as INFO.
void protobufLogHandler(google::protobuf::LogLevel level, const char *filename, int line,
                        const std::string &message)
{
    const char *levelName = "INFO";
    OvLogLevel logLevel = OV_LOG_INFO;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        levelName = "WARNING";
        logLevel = OV_LOG_WARNING;
        break;
    case google::protobuf::LOGLEVEL_ERROR:
        levelName = "ERROR";
        logLevel = OV_LOG_ERROR;
        break;
    case google::protobuf::LOGLEVEL_FATAL:
        levelName = "FATAL";
        logLevel = OV_LOG_ERROR;
        break;
    }

    // The message is put in last, so a "%1" within it is not taken for a placeholder.
    const QString text = QStringLiteral("[libprotobuf %1 %2:%3] %4")
                             .arg(QLatin1String(levelName), QString::fromUtf8(filename))
                             .arg(line)
                             .arg(QString::fromUtf8(message.data(), static_cast<int>(message.size())));

    // Nothing is lost while the program has not opened its log yet.
    if (OvLog::logFileName().isEmpty()) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
    OvLog::instance()->log(text, logLevel);
}

const struct ProtobufLogHandlerInstaller
{
    ProtobufLogHandlerInstaller() { ovInstallProtobufLogHandler(); }
} protobufLogHandlerInstaller;

} // namespace

void ovInstallProtobufLogHandler()
{
    google::protobuf::SetLogHandler(&protobufLogHandler);
}

#pragma once

#include <QtCore/QString>

namespace pb {
class BusinessRule;
class User;
}

// Small helpers around the generated wire-schema classes, for what the
// generated interface alone gets wrong.

// The rule's event kind as a number. The event-kind enum is closed and
// declares only 500 and 1000 of the kinds numbered 500 and above; a parsed
// rule with any other such kind leaves eventType unset and keeps the number
// among its unknown fields. Returns eventType when it is set, else the last
// raw number of that field kept among the unknown fields, else 0
// (NotDefinedEvent).
int ovBusinessEventTypeNumber(const pb::BusinessRule &rule);

// Stores an event kind so that it travels with its number unchanged: a
// declared kind through eventType, any other as a raw varint of the same
// field number among the unknown fields (the encoding is the same; it is
// written after the declared fields). Replaces any kind stored before.
// rule must not be null.
void ovSetBusinessEventTypeNumber(pb::BusinessRule *rule, int number);

// Sets the user's password. An empty password leaves the field unset, so a user
// read without one and saved again cannot wipe the password the server keeps.
// user must not be null.
void ovSetUserPassword(pb::User *user, const QString &password);

// Routes protobuf's own log lines (parse errors naming the missing required
// fields, among others) into the process-wide log; before a log file exists
// they go to standard error as protobuf would write them. Installed during
// static initialisation; calling it again is harmless.
void ovInstallProtobufLogHandler();

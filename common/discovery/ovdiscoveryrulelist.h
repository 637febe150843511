#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QRegExp>
#include <QtCore/QString>

// Rules by which the discovery refuses found cameras: under a key (compared
// in lower case) an ordered list of (wildcard pattern, value) rules. The first
// rule whose pattern matches a subject decides whether a value is allowed.
//
// No lock: QRegExp keeps match state, so one thread at a time uses a list,
// and rules are added before anybody checks.
class OvDiscoveryRuleList
{
public:
    OvDiscoveryRuleList() = default;

    // Appends a rule under the key: the pattern in wildcard syntax ("*", "?",
    // "[...]"), matched case-insensitively; the value compared exactly.
    void addRule(const QString &value, const QString &key, const QString &pattern);

    // True when the key has no rules or no rule matches the whole subject;
    // otherwise whether the first matching rule's value equals value.
    bool isAllowed(const QString &value, const QString &key, const QString &subject) const;

private:
    QMap<QString, QList<QPair<QRegExp, QString>>> m_rules;
};

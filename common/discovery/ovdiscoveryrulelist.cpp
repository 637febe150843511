/*
 * Keeps the rules of each lower-cased key in insertion order and lets the first wildcard match
 * decide.
 */
#include "ovdiscoveryrulelist.h"

void OvDiscoveryRuleList::addRule(const QString &value, const QString &key, const QString &pattern)
{
    m_rules[key.toLower()].append(qMakePair(QRegExp(pattern, Qt::CaseInsensitive, QRegExp::Wildcard), value));
}

bool OvDiscoveryRuleList::isAllowed(const QString &value, const QString &key, const QString &subject) const
{
    const auto rules = m_rules.constFind(key.toLower());
    if (rules == m_rules.cend())
        return true;
    // With "*x*" for value "a" before "*" for "b", subject "xy" allows only "a"; in reverse order
    // only "b".
    for (const QPair<QRegExp, QString> &rule: *rules) {
        if (rule.first.exactMatch(subject))
            return rule.second == value;
    }
    return true;
}

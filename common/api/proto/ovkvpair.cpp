/*
 * Builds named text values from strings, numbers and booleans, prints them for debugging with
 * passwords masked, and registers the pair types with Qt. A static object runs the registration
 * while the program loads, before main.
 */
#include "api/proto/ovkvpair.h"

OvKvPair::OvKvPair(const QString &name, const QString &value):
    m_name(name),
    m_value(value)
{
}

OvKvPair::OvKvPair(const QString &name, const char *value):
    m_name(name),
    m_value(QString::fromUtf8(value))
{
}

OvKvPair::OvKvPair(const QString &name, int value):
    m_name(name),
    m_value(QString::number(value))
{
}

OvKvPair::OvKvPair(const QString &name, bool value):
    m_name(name),
    m_value(value ? QStringLiteral("True") : QStringLiteral("False"))
{
}

QDebug operator<<(QDebug debug, const OvKvPair &pair)
{
    // Restores the caller's spacing on return; without it nospace() would run the caller's later
    // output together.
    QDebugStateSaver saver(debug);
    // Matches the end of the name, so "smtpPassword" is masked and "passwordHint" is not.
    const bool secret = pair.name().endsWith(QLatin1String("PASSWORD"), Qt::CaseInsensitive);
    debug.nospace() << "OvKvPair(" << pair.name() << ", ";
    if (secret)
        debug << "***";
    else
        debug << pair.value();
    debug << ')';
    return debug;
}

void ovRegisterKvPairMetaTypes()
{
    qRegisterMetaType<OvKvPair>("OvKvPair");
    qRegisterMetaType<OvKvPairList>("OvKvPairList");
    qRegisterMetaType<OvKvPairs>("OvKvPairs");
}

namespace {

// The reply signals that carry these types may be connected before the
// program's own start-up registration runs.
const struct KvPairMetaTypeRegistration
{
    KvPairMetaTypeRegistration() { ovRegisterKvPairMetaTypes(); }
} kvPairMetaTypeRegistration;

} // namespace

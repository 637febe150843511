#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

// What an action does: which sound, to whom to write, how to record, which
// relay to drive, which text to say. A rule holds one and every action made
// from the rule carries a copy. A plain value; no lock.
//
// Its forms are those of the event parameters (the packed text, the map of
// the fields that differ from their defaults, the map's JSON text), but the
// packed text keeps its trailing separators: it always holds thirteen '$'.
class OvBusinessActionParameters
{
public:
    // The map keys, in field order.
    static const char *const kKeys[13];

    OvBusinessActionParameters();

    QString getSoundUrl() const { return m_soundUrl; }
    void setSoundUrl(const QString &value) { m_soundUrl = value; }
    // Further recipients, separated by ';'.
    QString getEmailAddress() const { return m_emailAddress; }
    void setEmailAddress(const QString &value) { m_emailAddress = value; }
    int getUserGroup() const { return m_userGroup; }
    void setUserGroup(int value) { m_userGroup = value; }
    int getFps() const { return m_fps; }
    void setFps(int value) { m_fps = value; }
    // An Ov::StreamQuality.
    int getQuality() const { return m_quality; }
    void setQuality(int value) { m_quality = value; }
    int getDuration() const { return m_duration; }
    void setDuration(int value) { m_duration = value; }
    int getBefore() const { return m_before; }
    void setBefore(int value) { m_before = value; }
    int getAfter() const { return m_after; }
    void setAfter(int value) { m_after = value; }
    QString getRelayOutputId() const { return m_relayOutputId; }
    void setRelayOutputId(const QString &value) { m_relayOutputId = value; }
    int getRelayAutoResetTimeout() const { return m_relayAutoResetTimeout; }
    void setRelayAutoResetTimeout(int value) { m_relayAutoResetTimeout = value; }
    QString getInputPortId() const { return m_inputPortId; }
    void setInputPortId(const QString &value) { m_inputPortId = value; }
    QString getParamsKey() const { return m_paramsKey; }
    void setParamsKey(const QString &value) { m_paramsKey = value; }
    QString getSayText() const { return m_sayText; }
    void setSayText(const QString &value) { m_sayText = value; }

    bool isDefault() const;

    // A '$' in a text would cut the packed text apart: it is packed as a
    // blank, with a warning.
    QByteArray pack() const;
    // Never fails; as OvBusinessEventParameters::unpack, with thirteen fields.
    static OvBusinessActionParameters unpack(const QByteArray &packed);

    // Texts as QString, numbers as int.
    QVariantMap toBusinessParams() const;
    static OvBusinessActionParameters fromBusinessParams(const QVariantMap &params);

    bool operator==(const OvBusinessActionParameters &other) const;
    bool operator!=(const OvBusinessActionParameters &other) const { return !(*this == other); }

private:
    friend class OvBusinessActionParametersFields;

    QString m_soundUrl;
    QString m_emailAddress;
    int m_userGroup;
    int m_fps;
    int m_quality;
    int m_duration;
    int m_before;
    int m_after;
    QString m_relayOutputId;
    int m_relayAutoResetTimeout;
    QString m_inputPortId;
    QString m_paramsKey;
    QString m_sayText;
};

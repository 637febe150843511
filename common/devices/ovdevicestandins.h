#pragma once

// Stand-ins for small types of neighbouring areas that the device resources
// need and that are not there yet: the software version (foundation), the
// resource factory interface, the media stream provider's bitrate and the
// image-correction parameters (resource model). Each mirrors its published
// name and behaviour; when the real one lands, include it instead and drop
// the part here.

#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QString>

#include "resource/ovid.h"
#include "resource/resource_fwd.h"

class OvSoftwareVersion
{
public:
    OvSoftwareVersion() = default;
    OvSoftwareVersion(int major, int minor, int bugfix = 0, int build = 0):
        m_data{major, minor, bugfix, build} {}
    // Up to four decimal pieces separated by "."; missing or bad pieces are 0.
    explicit OvSoftwareVersion(const QString &text);

    int major() const { return m_data[0]; }
    int minor() const { return m_data[1]; }
    int bugfix() const { return m_data[2]; }
    int build() const { return m_data[3]; }
    QString toString() const;

    friend bool operator==(const OvSoftwareVersion &a, const OvSoftwareVersion &b)
    {
        return a.m_data[0] == b.m_data[0] && a.m_data[1] == b.m_data[1]
            && a.m_data[2] == b.m_data[2] && a.m_data[3] == b.m_data[3];
    }
    friend bool operator!=(const OvSoftwareVersion &a, const OvSoftwareVersion &b) { return !(a == b); }

private:
    int m_data[4] = {0, 0, 0, 0};
};

Q_DECLARE_METATYPE(OvSoftwareVersion)

// Makes resources of the types it knows; null for any other type.
class OvResourceFactory
{
public:
    virtual ~OvResourceFactory() = default;
    virtual OvResourcePtr createResource(OvId resourceTypeId,
                                         const QMap<QString, QString> &parameters) = 0;
};

// What a storage asks of a stream provider that records on it.
class OvAbstractMediaStreamDataProvider
{
public:
    virtual ~OvAbstractMediaStreamDataProvider() = default;
    // The sum of the current bitrates of the provider's channels.
    virtual float getBitrate() const = 0;
};

// Image-correction parameters of a layout item.
struct OvContrastParams
{
    float blackFraction = 0.001f;
    float whiteFraction = 0.0005f;
    float gamma = 1.0f;
    bool enabled = false;
};

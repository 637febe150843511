#pragma once

#include <QtCore/QString>

#include "quicksync/d3d9layer.h"
#include "stree/resources.h"

// The graphics adapter the plug-in decodes on, as decoder resources: 3
// architecture ("x64"), 8 the OpenGL renderer (only when one was named), 9
// the adapter's description, 10 its driver version, 11 to 13 vendor, device
// and revision, 25 the adapter count (asked at each call). Everything but
// the count is read once by the constructor; a failed query is logged and
// leaves empty texts and zeros.
//
// The Direct3D object is not owned and must outlive the description. get
// may be called from any thread.
class D3DGraphicsAdapterDescription: public stree::AbstractResourceReader
{
public:
    D3DGraphicsAdapterDescription(IDirect3D9Ex *direct3D, unsigned int adapter);

    bool get(int resourceId, QVariant &value) const override;

    // "a.b.c.d" from the four 16-bit numbers of a driver version, the first
    // in the high 16 bits of the high part; "" for a driver that gave none
    // (all zero).
    static QString driverVersionText(quint32 highPart, quint32 lowPart);
    // The renderer text of the OpenGL context current on the calling thread;
    // empty when the process has not loaded OpenGL or no context is current.
    static QString currentOpenGLRenderer();

private:
    IDirect3D9Ex *m_direct3D;
    unsigned int m_adapter;
    QString m_driverVersion;
    D3DADAPTER_IDENTIFIER9 m_identifier;
    QString m_displayAdapterDeviceString;
};

// The processor, as decoder resources: 4 the brand text (may be empty), 5
// family, 6 model and 7 stepping (unsigned 32-bit), read from CPUID by the
// constructor. get may be called from any thread.
class IntelCPUDescription: public stree::AbstractResourceReader
{
public:
    // What CPUID answers that the description uses.
    struct Cpuid
    {
        // Leaf 1, first register.
        quint32 signature = 0;
        // Leaf 0x80000000, first register.
        quint32 highestExtendedLeaf = 0;
        // Leaves 0x80000002 to 0x80000004, four registers each, in order.
        quint32 brand[12] = {};
    };

    // From this processor's CPUID.
    IntelCPUDescription();
    explicit IntelCPUDescription(const Cpuid &cpuid);

    bool get(int resourceId, QVariant &value) const override;

    static Cpuid readCpuid();

    QString cpuString() const { return m_cpuString; }
    quint32 family() const { return m_family; }
    quint32 model() const { return m_model; }
    quint32 stepping() const { return m_stepping; }

private:
    QString m_cpuString;
    quint32 m_family = 0;
    quint32 m_model = 0;
    quint32 m_stepping = 0;
};

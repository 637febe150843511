/*
 * Answers numeric resource ids with facts about the graphics adapter and the processor. The
 * constructors gather the facts into members, and each get is then a switch that copies one member
 * into value, apart from the adapter count. An id that a class does not serve returns false and
 * leaves value untouched. Since the renderer text belongs to a context current on one thread, it
 * depends on which thread constructs the adapter description.
 */
#include "hardwaredescriptions.h"

#include <cpuid.h>
#include <dlfcn.h>

#include <cstring>

#include "foundation/ovlog.h"
#include "stree/resourcenametable.h"

namespace {

constexpr quint32 kGlRenderer = 0x1F01;
constexpr quint32 kBrandFirstLeaf = 0x80000002;
constexpr quint32 kBrandLastLeaf = 0x80000004;

typedef const unsigned char *(*GlGetString)(quint32 name);
typedef void *(*GetCurrentContext)();

} // namespace

D3DGraphicsAdapterDescription::D3DGraphicsAdapterDescription(IDirect3D9Ex *direct3D, unsigned int adapter):
    m_direct3D(direct3D),
    m_adapter(adapter)
{
    std::memset(&m_identifier, 0, sizeof(m_identifier));
    // A null Direct3D object takes the same failure path as a failed query, so it is logged too.
    const HRESULT hr = direct3D ? direct3D->GetAdapterIdentifier(adapter, 0, &m_identifier) : E_POINTER;
    if (FAILED(hr)) {
        // Cleared again because a failed query may have written part of the structure, and get
        // reads it without knowing of the failure.
        std::memset(&m_identifier, 0, sizeof(m_identifier));
        if (OvLog::instance()->logLevel() >= OV_LOG_ERROR)
            OV_LOG(QStringLiteral("Failed to read graphics adapter %1 info. %2").arg(adapter).arg(ovHResultText(hr)), OV_LOG_ERROR);
        return;
    }
    // Guarantees an end inside the array, since get converts the description as a zero-terminated
    // string.
    m_identifier.Description[sizeof(m_identifier.Description) - 1] = '\0';
    m_driverVersion = driverVersionText(m_identifier.DriverVersionHighPart, m_identifier.DriverVersionLowPart);
    m_displayAdapterDeviceString = currentOpenGLRenderer();
}

QString D3DGraphicsAdapterDescription::driverVersionText(quint32 highPart, quint32 lowPart)
{
    if (highPart == 0 && lowPart == 0)
        return QString();
    // For example, high 0x001F0065 and low 0x00640C1E give "31.101.100.3102".
    return QStringLiteral("%1.%2.%3.%4").arg(highPart >> 16).arg(highPart & 0xFFFF).arg(lowPart >> 16).arg(lowPart & 0xFFFF);
}

QString D3DGraphicsAdapterDescription::currentOpenGLRenderer()
{
    // Only a library the host loaded already: loading OpenGL here would
    // bring no context along, and asking without one is undefined.
    void *library = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return QString();
    QString renderer;
    auto currentContext = reinterpret_cast<GetCurrentContext>(dlsym(library, "glXGetCurrentContext"));
    auto getString = reinterpret_cast<GlGetString>(dlsym(library, "glGetString"));
    // Both functions must be found and a context must be current before glGetString is called;
    // otherwise the text stays empty.
    if (currentContext && getString && currentContext()) {
        if (const unsigned char *text = getString(kGlRenderer))
            renderer = QString::fromLatin1(reinterpret_cast<const char *>(text));
    }
    // Gives back the reference that the successful dlopen took; the text was already copied into
    // the QString.
    dlclose(library);
    return renderer;
}

bool D3DGraphicsAdapterDescription::get(int resourceId, QVariant &value) const
{
    using namespace DecoderResource;
    switch (resourceId) {
    case Architecture: value = QStringLiteral("x64"); return true;
    case DisplayAdapterDeviceString:
        // Without a renderer the resource counts as absent, whereas an empty driver version below
        // is still answered with true.
        if (m_displayAdapterDeviceString.isEmpty())
            return false;
        value = m_displayAdapterDeviceString;
        return true;
    case GpuDeviceString: value = QString::fromLocal8Bit(m_identifier.Description); return true;
    case DriverVersion: value = m_driverVersion; return true;
    case GpuVendorId: value = uint(m_identifier.VendorId); return true;
    case GpuDeviceId: value = uint(m_identifier.DeviceId); return true;
    case GpuRevision: value = uint(m_identifier.Revision); return true;
    case GraphicAdapterCount: value = uint(m_direct3D ? m_direct3D->GetAdapterCount() : 0); return true;
    default: return false;
    }
}

IntelCPUDescription::IntelCPUDescription(): IntelCPUDescription(readCpuid()) {}

IntelCPUDescription::IntelCPUDescription(const Cpuid &cpuid)
{
    // Signature 0x000906EA gives family 6, model 0x9E (158) and stepping 10. Signature 0x00800F11
    // gives the packed family 0x8F (143), where the sum would be 23.
    const quint32 s = cpuid.signature;
    // The packed family, not the sum of the two fields.
    m_family = ((s >> 20) & 0xFF) << 4 | ((s >> 8) & 0xF);
    m_model = ((s >> 16) & 0xF) << 4 | ((s >> 4) & 0xF);
    m_stepping = s & 0xF;
    if (cpuid.highestExtendedLeaf >= kBrandLastLeaf) {
        // The brand fills 48 bytes, so the zeroed rest of the buffer always terminates it.
        char text[64] = {};
        std::memcpy(text, cpuid.brand, sizeof(cpuid.brand));
        m_cpuString = QString::fromLatin1(text).trimmed();
    }
}

IntelCPUDescription::Cpuid IntelCPUDescription::readCpuid()
{
    Cpuid cpuid;
    unsigned int a = 0;
    unsigned int b = 0;
    unsigned int c = 0;
    unsigned int d = 0;
    // If leaf 1 is not available the signature stays 0, and so do family, model and stepping.
    if (__get_cpuid(1, &a, &b, &c, &d))
        cpuid.signature = a;
    cpuid.highestExtendedLeaf = __get_cpuid_max(0x80000000, nullptr);
    // __cpuid does not check the leaf itself, so the loop runs only when the last brand leaf
    // exists.
    if (cpuid.highestExtendedLeaf >= kBrandLastLeaf) {
        for (quint32 leaf = kBrandFirstLeaf; leaf <= kBrandLastLeaf; ++leaf) {
            __cpuid(leaf, a, b, c, d);
            // Leaf 0x80000003, for example, fills brand[4] to brand[7].
            quint32 *registers = cpuid.brand + 4 * (leaf - kBrandFirstLeaf);
            registers[0] = a;
            registers[1] = b;
            registers[2] = c;
            registers[3] = d;
        }
    }
    return cpuid;
}

bool IntelCPUDescription::get(int resourceId, QVariant &value) const
{
    using namespace DecoderResource;
    switch (resourceId) {
    case CpuString: value = m_cpuString; return true;
    case CpuFamily: value = uint(m_family); return true;
    case CpuModel: value = uint(m_model); return true;
    case CpuStepping: value = uint(m_stepping); return true;
    default: return false;
    }
}

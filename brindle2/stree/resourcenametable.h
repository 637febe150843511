#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <map>

namespace stree {

// One entry of a name table, copied out by the lookups. The not-found record
// has id -1, a null name and type QVariant::Invalid.
struct ResourceInfo
{
    int id = -1;
    QString name;
    QVariant::Type type = QVariant::Invalid;
};

// Resource names and types by name and by id. Lookups are exact and
// case-sensitive. Filled by a constructor and only read afterwards, so any
// thread may read it once it is built.
class ResourceNameTable
{
public:
    ResourceNameTable() = default;
    ResourceNameTable(const ResourceNameTable &other);
    ResourceNameTable &operator=(const ResourceNameTable &other);

    // False, with the table unchanged, when the name or the id is registered already.
    bool registerResource(int id, const QString &name, QVariant::Type type);
    // An id that is not registered changes nothing.
    void removeResource(int id);

    ResourceInfo findResourceByName(const QString &name) const;
    ResourceInfo findResourceById(int id) const;

private:
    using ByName = std::map<QString, ResourceInfo>;
    ByName m_byName;
    std::map<int, ByName::iterator> m_byId;
};

} // namespace stree

// The 25 resources that describe a decoder, its stream, the machine and the
// machine-wide usage; the ids are shared by every reader of the plug-in.
namespace DecoderResource {
enum Id
{
    DecoderName = 1,
    OsName = 2,
    Architecture = 3,
    CpuString = 4,
    CpuFamily = 5,
    CpuModel = 6,
    CpuStepping = 7,
    DisplayAdapterDeviceString = 8,
    GpuDeviceString = 9,
    DriverVersion = 10,
    GpuVendorId = 11,
    GpuDeviceId = 12,
    GpuRevision = 13,
    SdkVersion = 14,
    FramePictureWidth = 15,
    FramePictureHeight = 16,
    FramePictureSize = 17,
    Fps = 18,
    Speed = 19,
    PixelsPerSecond = 20,
    VideoMemoryUsage = 21,
    AvailableVideoMemory = 22,
    SimultaneousStreamCount = 23,
    TotalCurrentNumberOfDecoders = 24,
    GraphicAdapterCount = 25
};
} // namespace DecoderResource

// The name table of the decoder resources above, with the names and types that
// "hw_decoding_conf.xml" uses.
class DecoderResourceNameTable: public stree::ResourceNameTable
{
public:
    DecoderResourceNameTable();
};

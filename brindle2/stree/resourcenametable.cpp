/*
 * Keeps two maps over one set of records: m_byName holds the ResourceInfo itself and m_byId holds
 * iterators into it. registerResource() and removeResource() change both together, so an id entry
 * does not outlive its name entry. The lookups return copies, and DecoderResourceNameTable fills
 * the base table from a fixed list when it is built.
 */
#include "resourcenametable.h"

namespace stree {

// A memberwise copy would leave m_byId holding iterators into the other table's map. No move is
// declared, so moving a table copies it through here as well.
ResourceNameTable::ResourceNameTable(const ResourceNameTable &other)
{
    *this = other;
}

ResourceNameTable &ResourceNameTable::operator=(const ResourceNameTable &other)
{
    if (this == &other)
        return *this;
    // The by-id map refers into the by-name map, so it is rebuilt over the copy.
    m_byName = other.m_byName;
    m_byId.clear();
    for (auto it = m_byName.begin(); it != m_byName.end(); ++it)
        m_byId.emplace(it->second.id, it);
    return *this;
}

bool ResourceNameTable::registerResource(int id, const QString &name, QVariant::Type type)
{
    ResourceInfo info;
    info.id = id;
    info.name = name;
    info.type = type;
    const auto byName = m_byName.emplace(name, info);
    if (!byName.second)
        return false;
    // The name goes in first because its iterator is the value stored under the id. If the id is
    // taken, the name is withdrawn again: with id 3 registered as "a", registering 3 as "b"
    // inserts "b", fails here and erases "b".
    if (!m_byId.emplace(id, byName.first).second) {
        m_byName.erase(byName.first);
        return false;
    }
    return true;
}

void ResourceNameTable::removeResource(int id)
{
    const auto it = m_byId.find(id);
    if (it == m_byId.end())
        return;
    // The iterator is read out of the id entry, so the name entry has to go first. Erasing from a
    // std::map leaves iterators to other elements valid, so the remaining ids still resolve.
    m_byName.erase(it->second);
    m_byId.erase(it);
}

ResourceInfo ResourceNameTable::findResourceByName(const QString &name) const
{
    const auto it = m_byName.find(name);
    return it == m_byName.end() ? ResourceInfo() : it->second;
}

ResourceInfo ResourceNameTable::findResourceById(int id) const
{
    const auto it = m_byId.find(id);
    return it == m_byId.end() ? ResourceInfo() : it->second->second;
}

} // namespace stree

DecoderResourceNameTable::DecoderResourceNameTable()
{
    using namespace DecoderResource;
    struct Entry
    {
        int id;
        const char *name;
        QVariant::Type type;
    };
    // The type column matters beyond documentation: SaxHandler picks the key type of a condition
    // and converts the value of a set by it. Names and ids must stay distinct, since the loop
    // below ignores a refused row.
    static const Entry kDecoderResources[] = {
        {DecoderName, "decoderName", QVariant::String},
        {OsName, "osName", QVariant::String},
        {Architecture, "architecture", QVariant::String},
        {CpuString, "cpuString", QVariant::String},
        {CpuFamily, "cpuFamily", QVariant::String},
        {CpuModel, "cpuModel", QVariant::String},
        {CpuStepping, "cpuStepping", QVariant::String},
        {DisplayAdapterDeviceString, "displayAdapterDeviceString", QVariant::String},
        {GpuDeviceString, "gpuDeviceString", QVariant::String},
        {DriverVersion, "driverVersion", QVariant::String},
        {GpuVendorId, "gpuVendorId", QVariant::UInt},
        {GpuDeviceId, "gpuDeviceId", QVariant::UInt},
        {GpuRevision, "gpuRevision", QVariant::UInt},
        {SdkVersion, "sdkVersion", QVariant::String},
        {FramePictureWidth, "framePictureWidth", QVariant::Int},
        {FramePictureHeight, "framePictureHeight", QVariant::Int},
        {FramePictureSize, "framePictureSize", QVariant::UInt},
        {Fps, "fps", QVariant::Double},
        {Speed, "speed", QVariant::Double},
        {PixelsPerSecond, "pixelsPerSecond", QVariant::ULongLong},
        {VideoMemoryUsage, "videoMemoryUsage", QVariant::ULongLong},
        {AvailableVideoMemory, "availableVideoMemory", QVariant::ULongLong},
        {SimultaneousStreamCount, "simultaneousStreamCount", QVariant::Int},
        {TotalCurrentNumberOfDecoders, "totalCurrentNumberOfDecoders", QVariant::Int},
        {GraphicAdapterCount, "graphicAdapterCount", QVariant::UInt},
    };
    for (const Entry &e: kDecoderResources)
        registerResource(e.id, QString::fromLatin1(e.name), e.type);
}

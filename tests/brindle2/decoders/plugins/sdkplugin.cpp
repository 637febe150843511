// A plug-in SDK library: its factory makes objects whose release() the
// test counts.
#include <QtCore/QAtomicInt>
#include <QtCore/QtGlobal>

#include "decoders/pluginmanager.h"

namespace {

// Exports a C factory for a self-deleting object and two C functions that read how many were made
// and released. The atomic counters belong to the library, so they outlast each object.
QAtomicInt g_created;
QAtomicInt g_released;

class TestSdkObject final: public OvSdkPluginObject
{
public:
    void *queryInterface(const char *) override { return nullptr; }
    unsigned int addRef() override { return 2; }
    unsigned int interfaceVersion() const override { return 1; }
    unsigned int release() override
    {
        g_released.ref();
        delete this;
        return 0;
    }
};

} // namespace

extern "C" Q_DECL_EXPORT void *createJVPluginInstance()
{
    g_created.ref();
    // The cast precedes the conversion to void *, because the receiver can only cast back to the
    // exact type that went in.
    return static_cast<OvSdkPluginObject *>(new TestSdkObject);
}

extern "C" Q_DECL_EXPORT int testSdkCreatedCount()
{
    return g_created.loadAcquire();
}

extern "C" Q_DECL_EXPORT int testSdkReleasedCount()
{
    return g_released.loadAcquire();
}

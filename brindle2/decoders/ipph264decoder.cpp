/*
 * Forwards each decode call to C functions looked up at run time and shared by all decoders
 * through one static table. The constructor obtains an integer handle, and decode and the
 * destructor enter the library only if it is nonzero.
 */
#include "ipph264decoder.h"

#include <QtCore/QLibrary>

#include <atomic>

#include "media/ovdecodedframe.h"
#include "resource/ovabstractmediadata.h"

namespace {

typedef int (*CreateDecoder)(int);
typedef void (*DestroyDecoder)(int);
typedef int (*Decode)(int, const OvCompressedVideoData *, OvDecodedFrame *);

struct Library
{
    CreateDecoder createDecoder = nullptr;
    DestroyDecoder destroyDecoder = nullptr;
    Decode decode = nullptr;

    // One missing entry point counts as no library, so no handle is made that could not be used or
    // destroyed.
    bool isComplete() const { return createDecoder && destroyDecoder && decode; }
};

// Resolved once, whatever the outcome: a missing library is not looked for
// again.
const Library &library()
{
    static const Library loaded = [] {
        Library entries;
        QLibrary fennock(QStringLiteral("fennock"));
        if (fennock.load()) {
            entries.createDecoder = reinterpret_cast<CreateDecoder>(fennock.resolve("createDecoder"));
            entries.destroyDecoder = reinterpret_cast<DestroyDecoder>(fennock.resolve("destroyDecoder"));
            entries.decode = reinterpret_cast<Decode>(fennock.resolve("decode"));
        }
        // Dropping the QLibrary object leaves the library loaded.
        return entries;
    }();
    return loaded;
}

} // namespace

IPPH264Decoder::IPPH264Decoder()
{
    const Library &entries = library();
    if (entries.isComplete())
        m_handle = unsigned(entries.createDecoder(0));
}

IPPH264Decoder::~IPPH264Decoder()
{
    // A nonzero handle implies a complete table, so the pointer needs no check.
    if (m_handle != 0)
        library().destroyDecoder(int(m_handle));
}

bool IPPH264Decoder::decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame)
{
    if (m_handle == 0 || !outFrame)
        return false;
    // A frame the caller supplies is reused; a new one stays in *outFrame even when decoding
    // fails.
    if (!*outFrame)
        outFrame->reset(new OvDecodedFrame);
    // A null frame reaches the library as a null pointer.
    return library().decode(int(m_handle), frame.data(), outFrame->data()) != 0;
}

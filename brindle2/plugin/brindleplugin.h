#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QtPlugin>

#include <memory>

#include "decoders/ovabstractvideodecoder.h"

// The plug-in object of brindle2: it makes H.264 decoders that run on the
// hardware through the Media SDK, each behind a VideoDecoderSwitcher so that
// its stream may move to software decoding later. It owns what all decoders
// of the process share: the Direct3D object and up to 16 devices that new
// decoders pick at random, the usage watcher and the calculator that admit a
// decoder only while the machine-wide load stays within the limits of
// "hw_decoding_conf.xml" (in the host program's folder), and the adapter and
// processor descriptions the limits may depend on.
//
// Threads: any thread may call any operation once the host has initialised
// it; create, isStreamSupported and every initialisation serialise on the
// plug-in's mutex. Lock order: a decoder switcher's mutex (its decoder asks
// isStreamSupported from inside the switcher's decode and setSpeed), then
// the plug-in's mutex, then the usage watcher's cross-process lock; create
// hands the new switcher its decoder after it released its own mutex
// (plugin/lockorder.h). The decoders it hands out are owned by the caller,
// refer to the plug-in and must be deleted before it.
class BrindlePlugin: public QObject, public OvAbstractVideoDecoderPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.halvern.plugin.videodecoder/0.1")
    Q_INTERFACES(OvAbstractVideoDecoderPlugin)

public:
    BrindlePlugin();
    ~BrindlePlugin() override;

    // 0x01000000.
    unsigned int interfaceVersion() const override;
    // Every message of the plug-in goes to the host's log from now on; the
    // log stays the host's.
    void initializeLog(OvLog *log) override;
    // True once a hardware implementation and a device were found; a false
    // answer is tried again by the next call (and by create and
    // isHardwareAccelerated); the reason of a failure is written the first
    // time, then once a minute with the count of the failures between. The
    // usage watcher (and with it the machine-wide lock) comes only with the
    // first success: a failed attempt takes no lock and leaves nothing
    // running.
    bool initialize() override;
    // {28} (H.264).
    QList<int> supportedCodecTypes() const override;
    bool isHardwareAccelerated() const override;
    // A switcher over a new hardware decoder for an admitted H.264 stream,
    // or null (the host then decodes in software). glContext is not used.
    // Without the machine-wide usage (its lock or its table cannot be had)
    // no decoder is admitted; each refusal's line names its cause (the path
    // and what is there), written as for a failed initialisation. A decoder
    // that the records of other processes leave no room for is told the
    // same way, with the sum that reached its limit and those records. An
    // admitted decoder counts machine-wide from its admission on: the check
    // and the publication of its place are one hold of the machine-wide
    // lock, and its initialisation then keeps the place or gives it back,
    // so that hosts asking at once never hold more than the limits.
    OvAbstractVideoDecoder *create(int codecId, QSharedPointer<const OvCompressedVideoData> firstFrame,
                                   const QOpenGLContext *glContext, int currentDecoderCount) override;
    // Whether one more decoder of the described stream fits on the machine;
    // false before a successful initialisation.
    bool isStreamSupported(const stree::AbstractResourceReader *streamParams) override;

    // --- for tests ------------------------------------------------------
    // The name of the usage records that initialisations from now on share
    // (every process using brindle2 shares "45D92FCC-2B59-431e-BFF9-E11F2D6213DA").
    static void setUsageKeyForTest(const QString &key);
    // Moves the clock that spaces the lines of repeated failures on (failed
    // initialisations, decoders refused without the usage).
    static void advanceReportClockForTest(int ms);
    // This process's usage record id; 0 before the first publication.
    quint32 usageRecordIdForTest() const;

private:
    bool initializeHardware();
    bool createD3DDevice();
    // Whether one more decoder of the stream fits on the machine; caller
    // holds the plug-in's mutex. With reserveFor, an admitted decoder (not
    // up yet) is reserved with the stream's figures and published under the
    // same hold of the machine-wide lock as the check; the decoder confirms
    // the reservation when it comes up and gives it back when it goes
    // (PluginUsageWatcher::reserveDecoder).
    bool isDecoderAllowed(const stree::AbstractResourceReader &streamParams,
                          const stree::AbstractResourceReader *reserveFor = nullptr);
    // Reserves decoder's place with the stream's figures and publishes it;
    // false, with nothing reserved, when it cannot be published. Caller
    // holds the usage watcher's lock and has read the table.
    bool reserveAdmittedDecoder(const stree::AbstractResourceReader *decoder, const stree::AbstractResourceReader &streamParams);

    struct Private;
    std::unique_ptr<Private> d;
};

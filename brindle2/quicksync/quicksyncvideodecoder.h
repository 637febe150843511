#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QSharedPointer>
#include <QtCore/QSize>
#include <QtCore/QVector>

#include <memory>

#include "decoders/ovabstractvideodecoder.h"
#include "quicksync/mfxlayer.h"
#include "stree/resources.h"

class IDirect3DDeviceManager9;
class PluginUsageWatcher;

// Decodes H.264 through a Media SDK session into NV12 surfaces of one device
// manager. Pictures stay in the surfaces: an output frame carries a picture
// reference (pictureData, a D3DPictureData) whose surface the host reads; the
// decoder takes a surface back once its picture is gone, or, when no other
// surface is free, makes the picture stale and takes it anyway. As a resource
// reader it reports the stream's parameters to the usage watcher while it
// runs.
//
// Threads: decode, setSpeed, setOutPictureSize, resetDecoder and the queries
// run on one thread at a time (the switcher serialises them). Pictures may be
// dropped on any thread. The parent session, the device manager, the watcher
// and the event receiver are not owned; the manager gets a reference of the
// decoder's own, the others must outlive the decoder.
class QuickSyncVideoDecoder: public OvAbstractVideoDecoder, public stree::AbstractResourceReader
{
public:
    enum DecoderState
    {
        Uninitialized = 0,
        Initializing = 1,
        Decoding = 2,
        Scaling = 3,
        StepDone = 4
    };

    // The picture reference of an output frame; holds the pool element and a
    // reference on its surface.
    class QuicksyncDXVAPictureData;

    QuickSyncVideoDecoder(MFXVideoSession *parentSession, IDirect3DDeviceManager9 *deviceManager,
                          PluginUsageWatcher *usageWatcher, AbstractDecoderEventReceiver *eventReceiver,
                          int adapterNumber);
    ~QuickSyncVideoDecoder() override;

    // 25 (NV12).
    int getPixelFormat() const override;
    // Direct3DSurface.
    int targetMemoryType() const override;
    // True when a picture was decoded; it is handed out into *outFrame when
    // outFrame holds a frame, otherwise its surface goes back to the pool.
    bool decode(QSharedPointer<const OvCompressedVideoData> frame, QSharedPointer<OvDecodedFrame> *outFrame) override;
    void setDecodeMode(int) override {}
    // The output size while scaling, else the visible picture size.
    int getWidth() const override;
    int getHeight() const override;
    QSize getOriginalPictureSize() const override;
    double getSampleAspectRatio() const override;
    void resetDecoder(QSharedPointer<const OvCompressedVideoData> frame) override;
    // A hint for the scale factor: the result keeps the stream's aspect ratio
    // in steps of 16 columns and 32 lines, each side at least 32. A size
    // asked before the picture size is known is fitted at initialisation.
    void setOutPictureSize(const QSize &size) override;
    unsigned int getDecoderCaps() const override;
    // Tells the event receiver (when there is one) of the new speed.
    void setSpeed(float speed) override;

    // Resources 15 to 21 of the stream as the decoder is set up for it.
    bool get(int resourceId, QVariant &value) const override;

    // In this mode decode sets the decoder up from the frame's headers and
    // returns false without decoding.
    void setInitializeOnly(bool value);
    // Reads the sequence header of a stream's first frame into parameters
    // (the parameter sets are kept); false when it holds no complete header.
    bool readStreamParameters(const QSharedPointer<const OvCompressedVideoData> &firstFrame, mfxVideoParam *parameters);
    // The graphics memory a decoder for the stored sequence parameter set
    // would use; 0 without one.
    quint64 estimateVideoMemoryUsage() const;

    // Parses the parameter sets of a bitstream: MFX_ERR_NONE when it held a
    // valid SPS and PPS, else MFX_ERR_MORE_DATA. Valid sets are kept; the
    // frame information goes into parameters when given.
    mfxStatus readSequenceHeader(mfxBitstream *bitstream, mfxVideoParam *parameters);
    // An MP4-style stream: the frame's codec context carries an AVC decoder
    // configuration record.
    static bool hasAvcConfigurationRecord(const OvCompressedVideoData &frame);
    // The record's parameter sets with start codes appended to out; sets the
    // NAL length size of the stream's frames. A set that runs past the record
    // ends the conversion.
    void convertAvcConfigurationRecord(const OvCompressedVideoData &frame, QByteArray *out);
    static QString statusText(mfxStatus status);

    // --- for tests ------------------------------------------------------
    struct SurfaceStateForTest
    {
        int locked = 0;
        int externalRefCounter = 0;
        int sequenceCounter = 0;
        int usageCounter = 0;
        bool givenOut = false;
        SurfaceSyncRecord *syncRecord = nullptr;
    };
    int stateForTest() const;
    QVector<SurfaceStateForTest> decoderPoolForTest() const;
    QVector<SurfaceStateForTest> scaledPoolForTest() const;
    // The index in the pool of the surface findUnusedSurface gives; -1 none.
    int findUnusedSurfaceForTest(bool scaledPool);
    void closeSessionForTest();
    int nalLengthSizeForTest() const;
    bool isAnnexBForTest() const;
    int headerBufferSizeForTest() const;
    const mfxVideoParam &videoParamsForTest() const;
    int cropTopForTest() const;
    int cropBottomForTest() const;
    // How long a taking-back waits for a reader of a surface (1000 ms).
    static void setUsageWaitLimitForTest(int ms);
    // Where the header buffer starts afresh (8 MiB).
    static void setHeaderBufferLimitForTest(int bytes);

    struct Private;

private:
    std::unique_ptr<Private> d;
};

#pragma once

#include <memory>

#include <QtCore/QtGlobal>

struct AVCodecContext;
class VC1SequenceHeader;

// Tells the kind of a compressed frame from its own headers, for MPEG-1/2,
// MPEG-4, H.264, VC-1 and Windows Media Video. Never throws. One thread.
class FrameTypeDetector
{
public:
    enum FrameType { None = 0, IFrame = 1, PFrame = 2, BFrame = 3 };

    // Reads the codec and its extra data from context, which need not
    // outlive the detector.
    explicit FrameTypeDetector(const AVCodecContext *context);
    ~FrameTypeDetector();
    FrameTypeDetector(const FrameTypeDetector &) = delete;
    FrameTypeDetector &operator=(const FrameTypeDetector &) = delete;

    // The type of the frame in [data, data + size), 0 when not told.
    int getFrameType(const quint8 *data, int size) const;

    // Wire codec id (ovcodecids.h).
    int codecId() const { return m_codecId; }
    bool isAnnexB() const { return m_annexB; }
    const VC1SequenceHeader *sequenceHeader() const { return m_sequenceHeader.get(); }

private:
    int mpegVideoFrameType(const quint8 *data, const quint8 *end) const;
    int mpeg4FrameType(const quint8 *data, const quint8 *end) const;
    int h264FrameType(const quint8 *data, const quint8 *end) const;
    int vc1PictureType(const quint8 *data, const quint8 *end) const;
    void parseSequenceHeader(const quint8 *data, int size);

    int m_codecId = 0;
    std::unique_ptr<VC1SequenceHeader> m_sequenceHeader;
    bool m_annexB = true;
};

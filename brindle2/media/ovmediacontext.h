#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

struct AVCodecContext;

// The codec context that travels with media packets (their context field).
class OvAbstractMediaContext
{
public:
    virtual ~OvAbstractMediaContext();
};

// Owns one FFmpeg codec context (or none). Made once and then only read, so
// any thread may read it; packets share it through OvMediaContextPtr.
class OvMediaContext: public OvAbstractMediaContext
{
public:
    // A copy of context (null gives none).
    explicit OvMediaContext(const AVCodecContext *context);
    // A context opened with the decoder of the wire codec id; none for 0 or
    // an id without decoder.
    explicit OvMediaContext(int codecId);
    // Rebuilt from the serial form of OvFfmpegHelper::serializeCodecContext;
    // none when that fails.
    explicit OvMediaContext(const QByteArray &serialized);
    OvMediaContext(const char *data, int size);
    ~OvMediaContext() override;

    OvMediaContext(const OvMediaContext &) = delete;
    OvMediaContext &operator=(const OvMediaContext &) = delete;

    // Null when there is none; owned by this object.
    AVCodecContext *ctx() const { return m_context; }
    // The name of the context's codec; empty without context.
    QString codecName() const;
    // Both without context, or the same codec and bits per coded sample.
    bool equalTo(const OvMediaContext *other) const;

private:
    AVCodecContext *m_context = nullptr;
};

#pragma once

#include <memory>

#include <QtCore/QPoint>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QVector>

// How a resource's channels are arranged. Plain classes; any thread may read
// a layout that nobody changes.
class OvResourceLayout
{
public:
    virtual ~OvResourceLayout() = default;
    virtual int channelCount() const = 0;
};

// A grid of cells, each showing one video channel (the layout text calls
// channels sensors).
class OvResourceVideoLayout: public OvResourceLayout
{
public:
    ~OvResourceVideoLayout() override = default;
    int channelCount() const override = 0;
    // The grid in cells.
    virtual QSize size() const = 0;
    // The cell that shows the channel; (0, 0) when no cell shows it.
    virtual QPoint position(int channel) const = 0;
    virtual QString toString() const { return QString(); }
};

// One channel in a 1 x 1 grid.
class OvDefaultResourceVideoLayout: public OvResourceVideoLayout
{
public:
    int channelCount() const override { return 1; }
    QSize size() const override { return QSize(1, 1); }
    QPoint position(int) const override { return QPoint(0, 0); }

    // The process-wide instance; never delete it.
    static const OvDefaultResourceVideoLayout *instance();
};

class OvCustomResourceVideoLayout: public OvResourceVideoLayout
{
public:
    // The most cells a layout may have; texts asking for more, or for a
    // negative size, read as the default single-cell layout.
    static constexpr int kMaxCells = 256;

    // All cells show channel 0. A negative or too large size gives 1 x 1.
    explicit OvCustomResourceVideoLayout(const QSize &size);

    int channelCount() const override;
    QSize size() const override { return m_size; }
    QPoint position(int channel) const override;
    // "width=W;height=H;sensors=c0,c1,..." with the cells row by row.
    QString toString() const override;

    // A cell outside the grid is ignored.
    void setChannel(int cell, int channel);
    int channel(int cell) const;

    // Reads the "VideoLayout" text; never fails (unknown keys are ignored,
    // non-numbers read as 0). The caller owns the result.
    static OvCustomResourceVideoLayout *fromString(const QString &text);

private:
    QSize m_size;
    QVector<int> m_channels;
};

class OvResourceAudioLayout: public OvResourceLayout
{
public:
    // One audio track; the codec context's type belongs to the media code.
    struct AudioTrack
    {
        std::shared_ptr<void> codecContext;
        QString description;
    };

    ~OvResourceAudioLayout() override = default;
    int channelCount() const override = 0;
    virtual AudioTrack getAudioTrack(int index) const = 0;
};

class OvEmptyResourceAudioLayout: public OvResourceAudioLayout
{
public:
    int channelCount() const override { return 0; }
    AudioTrack getAudioTrack(int) const override { return AudioTrack(); }

    // The process-wide instance; never delete it.
    static const OvEmptyResourceAudioLayout *instance();
};

#pragma once

#include <QtCore/QByteArray>

#include <memory>
#include <vector>

// Decodes Annex B H.264 with libavcodec, one call per access unit, for
// comparing what the bridge sends with what the simulated DVR shows.
class H264TestDecoder
{
public:
    struct Picture
    {
        int width = 0;
        int height = 0;
        bool damaged = false;
        // Rows of width (luma) or width / 2 rounded up (chroma) samples.
        std::vector<quint8> planes[3];
    };

    H264TestDecoder();
    ~H264TestDecoder();

    bool isValid() const;
    // Appends every picture the unit completes; false when libavcodec
    // refuses the data.
    bool decode(const QByteArray &unit, std::vector<Picture> *pictures);
    // Pictures still held by the decoder.
    void flush(std::vector<Picture> *pictures);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Counts the samples that differ from the simulated DVR's pattern.
int countPatternMismatches(const H264TestDecoder::Picture &picture);

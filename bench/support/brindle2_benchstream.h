#pragma once

// The x264 1080p High stream (8 Mbit/s, B frames) the brindle2 benchmarks
// decode, encoded once into the working folder, and its frames as libavcodec's
// parser splits them.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "media/ovcodecids.h"
#include "resource/ovabstractmediadata.h"

namespace benchstream {

// 50 frames of a moving test picture at 1920x1080, High profile with CABAC
// and B frames.
// A stream ffmpeg encodes once into the working folder as fileName (raw
// H.264, from its lavfi input and encoder options), read whole. A benchmark
// without it cannot run: ends the program.
inline QByteArray encodedOnce(const QString &fileName, const QByteArray &ffmpegOptions)
{
    const QString path = QDir::current().absoluteFilePath(fileName);
    if (!QFile::exists(path)) {
        const QByteArray command = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi " + ffmpegOptions
            + " -f h264 '" + path.toLocal8Bit() + ".part' && mv '" + path.toLocal8Bit() + ".part' '"
            + path.toLocal8Bit() + "'";
        if (std::system(command.constData()) != 0) {
            fprintf(stderr, "ffmpeg could not encode the benchmark stream\n");
            std::exit(1);
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        std::exit(1);
    return file.readAll();
}

inline QByteArray encoded1080p()
{
    return encodedOnce(QStringLiteral("brindle2-bench-decoder-1080p.264"),
                       "-i testsrc2=size=1920x1080:rate=25 -frames:v 50 "
                       "-c:v libx264 -preset ultrafast -profile:v high -b:v 8M "
                       "-x264-params bframes=3:b-pyramid=none:cabac=1:ref=3:8x8dct=1:keyint=25");
}

struct Unit
{
    QByteArray bytes;
    bool key;
};

inline QList<Unit> split(const QByteArray &stream)
{
    QList<Unit> result;
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    const auto *data = reinterpret_cast<const uint8_t *>(stream.constData());
    int left = stream.size();
    for (;;) {
        uint8_t *out = nullptr;
        int size = 0;
        const int used = av_parser_parse2(parser, context, &out, &size, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        if (size > 0)
            result << Unit{QByteArray(reinterpret_cast<const char *>(out), size), parser->key_frame == 1};
        if (left == 0 && size == 0 && used == 0)
            break;
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return result;
}

// The frames as H.264 packets, 40 ms apart.
inline QList<OvConstCompressedVideoDataPtr> packets(const QList<Unit> &units)
{
    QList<OvConstCompressedVideoDataPtr> result;
    qint64 time = 0;
    for (const Unit &unit: units) {
        OvCompressedVideoDataPtr packet(new OvCompressedVideoData(32, unsigned(unit.bytes.size())));
        packet->data.write(unit.bytes);
        packet->compressionType = OV_CODEC_ID_H264;
        packet->flags = unit.key ? OvAbstractMediaData::MediaFlags_AVKey : 0;
        packet->timestamp = time += 40000;
        result << packet;
    }
    return result;
}

// A console reporter that keeps each benchmark's frame rate (its "fps"
// counter, the median when the runs repeat) by function name, for the
// ratios a benchmark prints at its end.
class FpsReporter: public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run: runs) {
            const auto fps = run.counters.find("fps");
            if (fps == run.counters.end() || (!run.aggregate_name.empty() && run.aggregate_name != "median"))
                continue;
            m_fps[QString::fromStdString(run.run_name.function_name)] = fps->second.value;
        }
    }

protected:
    // 0 for a benchmark that did not run.
    double fps(const char *function) const { return m_fps.value(QLatin1String(function)); }

private:
    QMap<QString, double> m_fps;
};

} // namespace benchstream

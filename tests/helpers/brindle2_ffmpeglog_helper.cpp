// A program that routes FFmpeg's messages into its log and ends, for the
// check that a window's left-out lines are told when the program ends:
//   brindle2_ffmpeglog_helper <log base name> <lines>
// writes <lines> different lines at FFmpeg's error level and returns 0.
#include <QtCore/QCoreApplication>
#include <QtCore/QString>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <iostream>

#include "foundation/ovlog.h"
#include "media/ovffmpeglog.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::cerr << "usage: brindle2_ffmpeglog_helper <log base name> <lines>" << std::endl;
        return 2;
    }
    if (!OvLog::instance()->create(QString::fromLocal8Bit(argv[1]), 64u << 20, 1, OV_LOG_DEBUG2)) {
        std::cerr << "brindle2_ffmpeglog_helper: cannot open the log" << std::endl;
        return 2;
    }
    ovRouteFfmpegLog();
    const int lines = std::atoi(argv[2]);
    for (int i = 0; i < lines; ++i)
        av_log(nullptr, AV_LOG_ERROR, "line %d\n", i);
    return 0;
}

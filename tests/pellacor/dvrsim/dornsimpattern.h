#pragma once

#include <QtCore/QtGlobal>

#include <vector>

// What the simulated DVR shows and answers, shared with the tests that check
// it. Sample values stay within 16..235.

inline quint8 dornSimLuma(int x, int y)
{
    return quint8(16 + (x + 2 * y) % 220);
}

// plane 0 is Cb, 1 is Cr; x and y count chroma samples.
inline quint8 dornSimChroma(int plane, int x, int y)
{
    return quint8(plane == 0 ? 16 + (3 * x + y) % 220 : 16 + (x + 5 * y) % 220);
}

inline quint8 dornSimDayTableByte(qint32 day, int index)
{
    return quint8((day * 7 + index) & 0xff);
}

// A frame of the "raw" kind: start code, the NAL header byte, then filler
// that holds no zero byte.
inline std::vector<quint8> dornSimRawFrame(int size, quint8 nalHeader)
{
    std::vector<quint8> data(size_t(size < 5 ? 5 : size));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = quint8(0x10 + i % 0xe0);
    data[0] = data[1] = data[2] = 0;
    data[3] = 1;
    data[4] = nalHeader;
    return data;
}

// Environment variable naming the scenario file.
constexpr const char kDornSimScenarioVariable[] = "DORN_SIM_SCENARIO";

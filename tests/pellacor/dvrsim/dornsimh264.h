#pragma once

#include <QtCore/QtGlobal>

#include <vector>

// H.264 access units of the simulated DVR, decodable with the parameter sets
// the bridge writes for the same size (Baseline, CAVLC, 9-bit frame_num,
// 10-bit POC LSB, one reference frame): an IDR picture of I_PCM macroblocks
// showing the dornSimLuma/dornSimChroma pattern, and P pictures of skipped
// macroblocks, which repeat it. Each unit starts with 00 00 00 01.

std::vector<quint8> dornSimIdrPicture(int width, int height);
// indexInGop counts from 0 at the IDR picture.
std::vector<quint8> dornSimSkipPicture(int width, int height, int indexInGop);

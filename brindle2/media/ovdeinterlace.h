#pragma once

#include <QtCore/QtGlobal>

// Deinterlaces one picture of a planar 8-bit format into another of the
// same size and format: the top field's lines are kept and every line of
// the bottom field becomes (-1 4 2 4 -1) / 8 of the five lines around it
// (edges repeat the outermost line). Plane sizes follow the wire pixel
// format (ovcodecids.h). False, with nothing written, for other formats or
// an empty size; source and destination must not overlap.
bool ovDeinterlace(quint8 *const destination[3], const int destinationLinesize[3], const quint8 *const source[3],
                   const int sourceLinesize[3], int format, int width, int height);

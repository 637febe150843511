#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QtGlobal>

// Requests from the media server: a 4-byte head (command code, signed
// sequence number, two unused bytes) and parameter lines "name\value\n",
// ended by an empty line.

// Parameter names and values are byte strings, taken as they stand.
using OvRequestParams = QMap<QByteArray, QByteArray>;

struct OvDvrRequest
{
    quint8 command = 0;
    qint8 sequence = 0;
    OvRequestParams params;
};

constexpr int kDvrRequestHeadSize = 4;
// Receive buffer of the command loop; a request must fit into it whole.
constexpr int kDvrRequestBufferSize = 4096;

// Length of the complete request at the front of data (up to and including
// the first "\n\n" at offset 4 or later), or 0 while none is complete.
int ovCompleteRequestLength(const char *data, int size);

// The parameters of the text after the head. Lines without a backslash are
// ignored; of a line's backslash-separated parts the first names the
// parameter and the second is its value; a later line wins.
OvRequestParams parseRequest(const char *text, int size);

// The request of the length ovCompleteRequestLength returned.
OvDvrRequest ovParseRequest(const char *data, int length);

#include "dvrrequest.h"

#include <QtCore/QList>

#include <cstring>

int ovCompleteRequestLength(const char *data, int size)
{
    // The head is binary and may hold "\n\n" itself, so the search starts after it.
    for (int i = kDvrRequestHeadSize; i + 1 < size; ++i) {
        if (data[i] == '\n' && data[i + 1] == '\n')
            return i + 2;
    }
    return 0;
}

OvRequestParams parseRequest(const char *text, int size)
{
    OvRequestParams params;
    const QList<QByteArray> lines = QByteArray::fromRawData(text, qMax(0, size)).split('\n');
    for (const QByteArray &line: lines) {
        const QList<QByteArray> parts = line.split('\\');
        if (parts.size() < 2)
            continue;
        // Detach from the caller's buffer: it is reused by the next receive.
        params.insert(QByteArray(parts[0].constData(), parts[0].size()), QByteArray(parts[1].constData(), parts[1].size()));
    }
    return params;
}

OvDvrRequest ovParseRequest(const char *data, int length)
{
    OvDvrRequest request;
    if (length < kDvrRequestHeadSize)
        return request;
    request.command = quint8(data[0]);
    request.sequence = qint8(data[1]);
    request.params = parseRequest(data + kDvrRequestHeadSize, length - kDvrRequestHeadSize);
    return request;
}

/*
 * Measures parsing of a 100 MiB chunked HTTP reply fed to one reader in 16 KiB pieces. The pieces
 * are built once outside the timed loop, and each iteration resets the reader, feeds them in order
 * and checks the total.
 */
#include <benchmark/benchmark.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include "network/httpstreamreader.h"

namespace {

constexpr int kBodySize = 100 * 1024 * 1024;
constexpr int kChunkSize = 8192;
constexpr int kPieceSize = 16 * 1024;

// A chunked reply of kBodySize body bytes, cut into the pieces a socket
// would deliver.
QList<QByteArray> makePieces()
{
    QByteArray stream("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The size line is hexadecimal: 8192 is written as "2000". With its line ends, each chunk
    // carries 8 bytes of framing, within the 16 reserved for it below.
    const QByteArray chunk = QByteArray::number(kChunkSize, 16) + "\r\n" + QByteArray(kChunkSize, 'v') + "\r\n";
    stream.reserve(kBodySize + kBodySize / kChunkSize * 16 + 64);
    for (int sent = 0; sent < kBodySize; sent += kChunkSize)
        stream += chunk;
    stream += "0\r\n\r\n";
    QList<QByteArray> pieces;
    for (int pos = 0; pos < stream.size(); pos += kPieceSize)
        pieces.append(stream.mid(pos, kPieceSize));
    return pieces;
}

void BM_StreamReaderChunked100MB(benchmark::State &state)
{
    const QList<QByteArray> pieces = makePieces();
    jv_http::HttpStreamReader reader;
    for (auto _: state) {
        reader.resetState();
        quint64 bodyBytes = 0;
        for (const QByteArray &piece: pieces) {
            if (!reader.consume(piece)) {
                state.SkipWithError("parse failed");
                return;
            }
            bodyBytes += static_cast<quint64>(reader.takeMessageBody().size());
        }
        // The body is exactly 12800 chunks, so a correct parse yields kBodySize to the byte.
        if (reader.state() != jv_http::HttpStreamReader::messageComplete || bodyBytes != kBodySize) {
            state.SkipWithError("incomplete body");
            return;
        }
        benchmark::DoNotOptimize(bodyBytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}
BENCHMARK(BM_StreamReaderChunked100MB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

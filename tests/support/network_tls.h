#pragma once

#include <QtCore/QByteArray>

// A self-signed certificate for 127.0.0.1 and its key as one PEM text (with
// a key of another pair when withMatchingKey is false).
QByteArray netTestPem(bool withMatchingKey = true);

// Runs one request over TLS to 127.0.0.1:port with the client limited to
// maxVersion (0: none); returns the whole answer until the server closes,
// or an empty array when the handshake fails.
QByteArray netTestTlsRequest(int port, const QByteArray &request, int maxVersion = 0);

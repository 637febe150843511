#pragma once

#include <QtCore/QByteArray>

// Where the head of a message ends: just past its first empty line. A line
// ends at a line feed, with or without a carriage return before it, so that
// "\r\n\r\n", "\n\n" and their mixtures all end a head. Kept between calls,
// so that each call looks only at the bytes not yet scanned.
class OvHeadScanner
{
public:
    // The offset just past the head terminator, or -1 while there is none.
    qint64 scan(const QByteArray &data);

private:
    int m_scanned = 0;
    qint64 m_headEnd = -1;
};

// The version of a request as its request line writes it:
// "<name>/<major>[.<minor>]", each number of one to three decimal digits
// ("HTTP/1" is 1.0, "HTTP/1.00" too). Every reader of a head takes it this
// way, so that none of them takes a request for another version than the
// others do.
struct OvRequestVersion
{
    // text: the version piece of the request line, without its line end.
    static OvRequestVersion read(const char *begin, const char *end);

    bool isHttp(int major, int minor) const;

    // Before the '/' (all of it without one), as written.
    QByteArray name;
    // The numbers read; without a '/' the version is 1.0 of that name.
    bool valid = false;
    int major = 0;
    int minor = 0;
};

// How a request's head says where its body ends, read one way only, as a
// server of RFC 9112 (section 6) must: a head that another reader (a front
// that keeps connections alive, the target of a relay) could take for a
// different length, or for other fields, is refused, never guessed at.
// Refused are a NUL or a carriage return alone (one not followed by a line
// feed) anywhere in the head, a folded field line, a field line without a
// colon or whose name is no token, white space between a field name and its
// colon, two Host fields, a Content-Length that is not one decimal number
// (or several that differ), Transfer-Encoding beside Content-Length or in an
// HTTP/1.0 request, and codings that do not end in exactly one "chunked".
struct OvRequestFraming
{
    enum class Kind
    {
        // contentLength bytes of body follow the head; 0 for none.
        Length,
        // The body is chunked (and comes with no Content-Length).
        Chunked,
        // The head cannot be read one way only; problem says why.
        Refused,
    };

    // head: the request from its request line to the end of its head, the
    // empty line included (what OvHeadScanner found).
    static OvRequestFraming read(const char *head, qint64 size);

    Kind kind = Kind::Length;
    qint64 contentLength = 0;
    // An HTTP/1.1 request with a body asks with "Expect: 100-continue" for a
    // word before it sends the body.
    bool expectsContinue = false;
    // For Refused: what is wrong with the head, for the log.
    const char *problem = nullptr;
};

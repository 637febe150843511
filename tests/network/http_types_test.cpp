/*
 * Checks the parsing and writing of HTTP headers, start lines, whole requests and authorisation
 * fields on fixed byte strings, without a socket. The parsers report bad input by returning false,
 * and the serialisers are compared byte for byte, which pins the order of headers and digest
 * fields. The digest tests build the expected hashes with md5() from the same inputs, so the
 * expected value does not come from the code under test.
 */
#include <QtCore/QCryptographicHash>

#include <gtest/gtest.h>

#include "network/httptypes.h"

using namespace jv_http;

namespace {

// Gives the hash as lower-case hex text, not as 16 raw bytes, because the digest scheme hashes the
// hex forms of its two partial hashes again.
QByteArray md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

} // namespace

TEST(HttpTypes, ParseHeaderCases)
{
    struct Case
    {
        const char *line;
        bool ok;
        const char *name;
        const char *value;
    };
    // Spaces around the name and the value go, while a tab stays. A second colon right after the
    // first is skipped as part of the separator. An empty value is accepted; a line without a
    // colon is not.
    const Case cases[] = {
        {"Content-Length:  12   ", true, "Content-Length", "12"},
        {"  Host: example", true, "Host", "example"},
        {"X-Empty:", true, "X-Empty", ""},
        {"X-Two::value", true, "X-Two", "value"},
        {"Name : spaced", true, "Name", "spaced"},
        {"Tabbed: v\t", true, "Tabbed", "v\t"},
        {"NoColon", false, "", ""},
        {"   ", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case &c: cases) {
        // BufferRef takes the array's address, so the bytes need a named array that lives through
        // the call.
        const QByteArray data(c.line);
        QByteArray name;
        QByteArray value;
        EXPECT_EQ(parseHeader(&name, &value, BufferRef(&data)), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(name, QByteArray(c.name)) << c.line;
            EXPECT_EQ(value, QByteArray(c.value)) << c.line;
        }
    }
}

TEST(HttpTypes, HeadersAreCaseInsensitiveAndFirstWins)
{
    HttpHeaders headers;
    headers.emplace("Content-Type", "text/xml");
    // Keys compare without case and emplace leaves an existing entry alone, so both the first
    // value and the first spelling of the name survive.
    headers.emplace("content-type", "text/plain");
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headerValue(headers, "CONTENT-TYPE"), QByteArray("text/xml"));
    EXPECT_EQ(headers.begin()->first, QByteArray("Content-Type"));
}

TEST(HttpTypes, RequestSerialisesHeadersInLowerCasedNameOrder)
{
    Request request;
    request.requestLine.method = methodGet;
    request.requestLine.url = QUrl(QStringLiteral("/desc.xml"));
    request.requestLine.version = httpVersion11;
    // Set out of order. Plain byte order would put Host and User-Agent before accept, as capitals
    // sort first; comparing lower-cased names puts accept first.
    request.headers["User-Agent"] = "agent";
    request.headers["Host"] = "h";
    request.headers["accept"] = "*/*";
    request.messageBody = "body";
    // Old content must be replaced, not appended to. No Content-Length appears for the body in the
    // result: a caller that needs one has to set it in the headers.
    QByteArray out("garbage");
    request.serialize(&out);
    EXPECT_EQ(out, QByteArray("GET /desc.xml HTTP/1.1\r\naccept: */*\r\nHost: h\r\nUser-Agent: agent\r\n\r\nbody"));
}

TEST(HttpTypes, RequestLineNeedsExactlyThreeParts)
{
    RequestLine line;
    const QByteArray ssdp("NOTIFY * HTTP/1.1");
    ASSERT_TRUE(line.parse(BufferRef(&ssdp)));
    EXPECT_EQ(line.method, QByteArray("NOTIFY"));
    EXPECT_EQ(line.url.toString(), QStringLiteral("*"));
    EXPECT_EQ(line.version, httpVersion11);
    // The double space makes an empty part between GET and the slash, four parts in total, so the
    // line is refused. The method of the line parsed before must stay, as a failed parse does not
    // overwrite it.
    const QByteArray twoSpaces("GET  / HTTP/1.1");
    EXPECT_FALSE(line.parse(BufferRef(&twoSpaces)));
    EXPECT_EQ(line.method, QByteArray("NOTIFY"));
}

TEST(HttpTypes, StatusLineCases)
{
    struct Case
    {
        const char *line;
        bool ok;
        int code;
        const char *reason;
    };
    // The code has to be exactly three digits, so 2000 and 20 both fail. The reason may be empty
    // or missing, and a line end behind it is not part of it.
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found", true, 404, "Not Found"},
        {"HTTP/1.0 200 OK\r\n", true, 200, "OK"},
        {"HTTP/1.1 401 ", true, 401, ""},
        {"HTTP/1.1 204", true, 204, ""},
        {"HTTP/1.1   ", false, 0, ""},
        {"garbage", false, 0, ""},
        {"HTTP/1.1 abc Bad", false, 0, ""},
        {"HTTP/1.1 2000 Big", false, 0, ""},
        {"HTTP/1.1 20 Short", false, 0, ""},
    };
    for (const Case &c: cases) {
        const QByteArray data(c.line);
        // A new object for each row: a failure is expected to leave the code at 0, and a reused
        // object could still hold the code of the row before.
        StatusLine status;
        EXPECT_EQ(status.parse(BufferRef(&data)), c.ok) << c.line;
        EXPECT_EQ(status.statusCode, c.code) << c.line;
        EXPECT_EQ(status.reasonPhrase, QByteArray(c.reason)) << c.line;
    }
}

TEST(HttpTypes, RequestParseKeepsBodyWithCrLfAndBareLf)
{
    // CRLF and bare LF both end the head lines. Behind the blank line nothing is converted, so the
    // CRLF inside the body comes through in both cases.
    for (const char *text: {"M-SEARCH * HTTP/1.1\r\nHost: a\r\nMan: b\r\n\r\nline1\r\nline2",
             "M-SEARCH * HTTP/1.1\nHost: a\nMan: b\n\nline1\r\nline2"}) {
        const QByteArray data(text);
        Request request;
        ASSERT_TRUE(request.parse(BufferRef(&data))) << text;
        EXPECT_EQ(request.headers.size(), 2u) << text;
        EXPECT_EQ(request.messageBody, QByteArray("line1\r\nline2")) << text;
    }
    // One bad header fails the whole request, although its request line is good.
    const QByteArray badHeader("GET / HTTP/1.1\r\nnocolon\r\n\r\n");
    Request request;
    EXPECT_FALSE(request.parse(BufferRef(&badHeader)));
}

TEST(HttpTypes, StatusCodeTexts)
{
    EXPECT_EQ(statusCodeText(401), QByteArray("Unauthorized"));
    // A code without a text of its own gives a placeholder that carries the number, not an empty
    // string.
    EXPECT_EQ(statusCodeText(302), QByteArray("Unknown_302"));
}

TEST(HttpTypes, BasicAuthorisationSerialises)
{
    EXPECT_EQ(BasicAuthorization("Aladdin", "open sesame").toString(), QByteArray("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    EXPECT_EQ(authSchemeFromString("dIgEsT"), AuthScheme::digest);
    const QByteArray lower("basic");
    EXPECT_EQ(authSchemeFromString(BufferRef(&lower)), AuthScheme::none);
}

TEST(HttpTypes, WwwAuthenticateParsesQuotedStrings)
{
    WWWAuthenticate auth;
    // The commas and the = inside quotes belong to the value: splitting at each comma would tear
    // nonce and qop apart and give more than the four parameters counted below. The space before
    // stale is skipped, and a value without quotes is accepted.
    ASSERT_TRUE(auth.parse("Digest realm=\"cams\",nonce=\"ab,c=\",qop=\"auth,auth-int\", stale=false"));
    EXPECT_EQ(auth.authScheme, AuthScheme::digest);
    EXPECT_EQ(auth.params["realm"], QByteArray("cams"));
    EXPECT_EQ(auth.params["nonce"], QByteArray("ab,c="));
    EXPECT_EQ(auth.params["qop"], QByteArray("auth,auth-int"));
    EXPECT_EQ(auth.params["stale"], QByteArray("false"));
    EXPECT_EQ(auth.params.size(), 4u);

    WWWAuthenticate lower;
    ASSERT_TRUE(lower.parse("digest realm=\"x\""));
    // Parsing succeeds although the scheme is not recognised, so a caller has to look at
    // authScheme as well as at the result.
    EXPECT_EQ(lower.authScheme, AuthScheme::none);
    WWWAuthenticate none;
    EXPECT_FALSE(none.parse("Digest"));
    EXPECT_FALSE(none.parse("Digest realm=\"unterminated"));
}

TEST(HttpTypes, DigestWithQopAuthSerialisesInNameOrder)
{
    ParamMap params{{"realm", "cams"}, {"nonce", "n0=="}, {"qop", "auth,auth-int"}};
    DigestAuthorization auth;
    ASSERT_TRUE(makeDigestAuthorization(QStringLiteral("admin"), QStringLiteral("pw"), params,
        QStringLiteral("/desc.xml?x=1"), &auth));
    const ParamMap &out = auth.digest()->params;
    // The client nonce differs from call to call, so it is read from the result and then used in
    // the expected hash.
    const QByteArray cnonce = out.at("cnonce");
    EXPECT_EQ(out.at("qop"), QByteArray("auth"));
    EXPECT_EQ(out.at("nc"), QByteArray("00000001"));
    const QByteArray ha1 = md5("admin:cams:pw");
    // The method in the hash is GET; makeDigestAuthorization() is not told of another.
    const QByteArray ha2 = md5("GET:/desc.xml?x=1");
    // With qop the hash covers HA1:nonce:nc:cnonce:qop:HA2, where qop is the chosen "auth" and not
    // the list that was offered.
    EXPECT_EQ(out.at("response"), md5(ha1 + ":n0==:00000001:" + cnonce + ":auth:" + ha2));
    // The fields come in name order, so cnonce is first and username last, and nc and qop are
    // quoted like the others.
    EXPECT_EQ(auth.toString(),
        "Digest cnonce=\"" + cnonce + "\",nc=\"00000001\",nonce=\"n0==\",qop=\"auth\",realm=\"cams\",response=\""
            + out.at("response") + "\",uri=\"/desc.xml?x=1\",username=\"admin\"");

    DigestAuthorization again;
    ASSERT_TRUE(makeDigestAuthorization(QStringLiteral("admin"), QStringLiteral("pw"), params,
        QStringLiteral("/desc.xml?x=1"), &again));
    EXPECT_NE(again.digest()->params.at("cnonce"), cnonce);
}

TEST(HttpTypes, DigestWithoutQopAndWithIntegrityOnly)
{
    ParamMap params{{"realm", "r"}, {"nonce", "n"}};
    DigestAuthorization auth;
    ASSERT_TRUE(makeDigestAuthorization(QStringLiteral("u"), QStringLiteral("p"), params, QStringLiteral("/"), &auth));
    // The five are username, realm, nonce, uri and response. Without an offered qop there is no
    // qop, nc or cnonce, and the hash takes the short form HA1:nonce:HA2.
    EXPECT_EQ(auth.digest()->params.size(), 5u);
    EXPECT_EQ(auth.digest()->params.at("response"), md5(md5("u:r:p") + ":n:" + md5("GET:/")));
    EXPECT_EQ(auth.digest()->userid, QByteArray("u"));

    // auth-int would need a hash of the message body, which the function is not given, so it
    // refuses.
    params["qop"] = "auth-int";
    EXPECT_FALSE(makeDigestAuthorization(QStringLiteral("u"), QStringLiteral("p"), params, QStringLiteral("/"), &auth));
}

TEST(HttpTypes, HttpMessageCopiesDeeply)
{
    HttpMessage a(MessageType::response);
    a.response()->statusLine.statusCode = 200;
    a.headers()["X"] = "1";
    HttpMessage b(a);
    // Changed after the copy: if b shared its response with a, it would read 500 below.
    a.response()->statusLine.statusCode = 500;
    ASSERT_NE(b.response(), nullptr);
    EXPECT_EQ(b.response()->statusLine.statusCode, 200);
    EXPECT_EQ(headerValue(b.headers(), "x"), QByteArray("1"));
    // Clearing takes the type back to none, and response() is then null, so its result has to be
    // tested before use.
    b.clear();
    EXPECT_EQ(b.type(), MessageType::none);
    EXPECT_EQ(b.response(), nullptr);
}

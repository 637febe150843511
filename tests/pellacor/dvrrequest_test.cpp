#include <gtest/gtest.h>

#include "dvrrequest.h"

namespace {

QByteArray head(char command, char sequence, char b2 = 0, char b3 = 0)
{
    return QByteArray(1, command) + QByteArray(1, sequence) + QByteArray(1, b2) + QByteArray(1, b3);
}

TEST(DvrRequest, FindsTheEndOfTheFirstRequest)
{
    struct Case
    {
        const char *name;
        QByteArray data;
        int length;
    };
    const Case cases[] = {
        {"bare request", head(8, 1) + "\n\n", 6},
        {"head only", head(8, 1), 0},
        {"one newline", head(8, 1) + "\n", 0},
        {"head bytes 2-3 hold the pair", head(6, 1, '\n', '\n') + "month\\5\n\n", 13},
        {"head bytes 1-2 hold the pair", head(6, '\n', '\n') + "\n", 0},
        {"pair straddles the head", head(6, 1, 0, '\n') + "\n", 0},
        {"two requests", head(8, 1) + "\n\n" + head(9, 2) + "\n\n", 6},
        {"parameters", head(0, 1) + "url\\x\nchannel\\1\n\n", 21},
        {"unfinished parameters", head(0, 1) + "url\\x\nchannel\\1\n", 0},
    };
    for (const Case &c: cases)
        EXPECT_EQ(ovCompleteRequestLength(c.data.constData(), c.data.size()), c.length) << c.name;
}

TEST(DvrRequest, ParsesHeadAndParameters)
{
    const QByteArray data = head(char(2), char(-3)) + "pos\\1000\nspeed\\-1\r\nnoise\nurl\\a\\b\\c\npos\\2000\n\\empty\n\n";
    const OvDvrRequest request = ovParseRequest(data.constData(), ovCompleteRequestLength(data.constData(), data.size()));
    EXPECT_EQ(request.command, 2);
    EXPECT_EQ(request.sequence, -3);
    const OvRequestParams expected = {
        {"pos", "2000"},       // the later line wins
        {"speed", "-1\r"},     // nothing is trimmed
        {"url", "a"},          // a value ends at the next backslash
        {"", "empty"},
    };
    EXPECT_EQ(request.params, expected);
}

TEST(DvrRequest, ABareRequestHasNoParameters)
{
    const QByteArray data = head(9, 0) + "\n\n";
    const OvDvrRequest request = ovParseRequest(data.constData(), data.size());
    EXPECT_EQ(request.command, 9);
    EXPECT_TRUE(request.params.isEmpty());
}

} // namespace

/*
 * Checks how a four-part version number is read from text, written back as text and passed through
 * a QDataStream. Both constructors, for C strings and for QString, must agree on the same table of
 * inputs.
 */
#include <QtCore/QByteArray>
#include <QtCore/QDataStream>

#include <gtest/gtest.h>

#include "devices/ovsoftwareversion.h"

TEST(OvSoftwareVersion, TextFormsReadUpToFourDecimalPieces)
{
    struct Case
    {
        const char *text;
        OvSoftwareVersion expected;
    };
    // A piece that is not a number counts as 0 but keeps its place, so "1.x.3" is 1.0.3.0. Missing
    // pieces are 0 and a fifth is dropped.
    const Case cases[] = {
        {"2.1.0.5225", OvSoftwareVersion(2, 1, 0, 5225)},
        {"2.1", OvSoftwareVersion(2, 1, 0, 0)},
        {"", OvSoftwareVersion()},
        {"1.x.3", OvSoftwareVersion(1, 0, 3, 0)},
        {"1.2.3.4.5", OvSoftwareVersion(1, 2, 3, 4)},
        {nullptr, OvSoftwareVersion()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OvSoftwareVersion(c.text), c.expected) << (c.text ? c.text : "null");
        if (c.text) {
            EXPECT_EQ(OvSoftwareVersion(QString::fromLatin1(c.text)), c.expected) << c.text;
        }
    }
    EXPECT_EQ(OvSoftwareVersion(2, 1, 0, 5225).toString(), QStringLiteral("2.1.0.5225"));
}

TEST(OvSoftwareVersion, DataStreamCarriesFourNumbersAndRefusesShortInput)
{
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << OvSoftwareVersion(2, -1, 7, 4242);
    }
    ASSERT_EQ(bytes.size(), 16);
    // Most significant first, each a big-endian qint32.
    EXPECT_EQ(bytes.left(4), QByteArray("\0\0\0\x02", 4));

    // Starts from nines so that any number left unread would show.
    OvSoftwareVersion back(9, 9, 9, 9);
    QDataStream in(bytes);
    in >> back;
    EXPECT_EQ(in.status(), QDataStream::Ok);
    EXPECT_EQ(back, OvSoftwareVersion(2, -1, 7, 4242));

    OvSoftwareVersion shortRead(9, 9, 9, 9);
    // Ten of the sixteen bytes hold two whole numbers and half of the third; the target is reset,
    // not left partly filled.
    QDataStream truncated(bytes.left(10));
    truncated >> shortRead;
    EXPECT_NE(truncated.status(), QDataStream::Ok);
    EXPECT_EQ(shortRead, OvSoftwareVersion());
}

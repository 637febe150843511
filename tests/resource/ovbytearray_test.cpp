/*
 * Exercises a growing byte buffer: allocation and alignment, a hidden prefix, borrowed memory,
 * direct writing and refused sizes. The tests build their own arrays and share no state. Content
 * is compared through a QByteArray made from constData() and size(), so only the visible bytes
 * count and no terminator is needed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "resource/ovbytearray.h"
#include "support/messagecapture.h"

TEST(OvByteArray, EmptyArrayHasNoBufferAndFirstWriteAllocatesExactly)
{
    OvByteArray a(16, 0);
    EXPECT_EQ(a.constData(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.write("0123456789", 10), 10u);
    EXPECT_EQ(a.capacity(), 10u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.constData()) % 16, 0u);
    EXPECT_EQ(a.write('x'), 1u);
    EXPECT_EQ(a.capacity(), 20u);
    EXPECT_EQ(QByteArray(a.constData(), int(a.size())), QByteArray("0123456789x"));
}

TEST(OvByteArray, CapacityDoublesOnGrowth)
{
    struct Case
    {
        unsigned initial;
        unsigned first, firstCapacity;
        unsigned second, secondCapacity;
    };
    // Capacity doubles when the data no longer fits: 4 becomes 8 for 5 bytes and 16 for 10, and
    // 176 becomes 352 for 200 and still holds 201. Doubling 0 gives nothing, so the first write
    // gets exactly 10 and the next 20.
    const Case cases[] = {{4, 5, 8, 5, 16}, {176, 200, 352, 1, 352}, {0, 10, 10, 1, 20}};
    for (const Case &c: cases) {
        OvByteArray a(32, c.initial);
        const QByteArray first(int(c.first), 'a');
        const QByteArray second(int(c.second), 'b');
        a.write(first);
        EXPECT_EQ(a.capacity(), c.firstCapacity);
        a.write(second);
        EXPECT_EQ(a.capacity(), c.secondCapacity);
        EXPECT_EQ(QByteArray(a.constData(), int(a.size())), QByteArray(first).append(second));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.constData()) % 32, 0u);
    }
}

TEST(OvByteArray, IgnoredPrefixHidesBytesAndClearResets)
{
    OvByteArray a(16, 32);
    a.write("0123456789", 10);
    // Hides 2 of the 10 bytes: size() drops to 8 and constData() moves ahead by 2, while later
    // writes still append at the end.
    a.setIgnoredPrefix(2);
    EXPECT_EQ(a.size(), 8u);
    EXPECT_EQ(*a.constData(), '2');
    a.write("ab", 2);
    EXPECT_EQ(QByteArray(a.constData(), int(a.size())), QByteArray("23456789ab"));

    OvByteArray b(16, 0);
    b.write(a);
    EXPECT_EQ(QByteArray(b.constData(), int(b.size())), QByteArray("23456789ab"));

    // Steps back over the hidden prefix to the start of the allocation, where constData() points
    // again once clear() has dropped the prefix.
    const char *buffer = a.constData() - 2;
    a.clear();
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.capacity(), 32u);
    EXPECT_EQ(a.constData(), buffer);
}

TEST(OvByteArray, BorrowedBufferIsCopiedBeforeAnyChange)
{
    char memory[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    {
        OvByteArray a(memory, 8);
        EXPECT_EQ(a.constData(), memory);
        EXPECT_EQ(a.size(), 8u);
        // Asking for a writable pointer is enough to make the copy, even before a byte is changed.
        char *writable = a.data();
        EXPECT_NE(writable, memory);
        EXPECT_EQ(a.capacity(), 8u);
        writable[0] = 'X';
        EXPECT_EQ(memory[0], 'a');
    }
    {
        OvByteArray a(memory, 8);
        a.resize(4);
        EXPECT_NE(a.constData(), memory);
        a.clear();
        a.write("zz", 2);
        a.writeAt("yy", 2, 4);
        a.writeFiller('q', 2);
        EXPECT_EQ(QByteArray(memory, 8), QByteArray("abcdefgh"));
    }
    {
        OvByteArray a(memory, 8);
        a.write('!');
        EXPECT_EQ(QByteArray(a.constData(), int(a.size())), QByteArray("abcdefgh!"));
        EXPECT_EQ(QByteArray(memory, 8), QByteArray("abcdefgh"));
    }
}

TEST(OvByteArray, ReallocateNeverShrinks)
{
    OvByteArray a(16, 64);
    a.write(QByteArray(20, 'x'));
    const char *buffer = a.constData();
    {
        TestMessageCapture capture;
        // 10 is below the 20 bytes in use and is refused. The later 30 is below the capacity of 64
        // but still covers the data, so it succeeds and leaves the buffer alone.
        EXPECT_FALSE(a.reallocate(10));
        EXPECT_EQ(capture.messages(),
                  QStringList({QStringLiteral("OvByteArray::reallocate(): Unable to decrease capacity. Did you "
                                              "forget to clear() the buffer?")}));
    }
    EXPECT_TRUE(a.reallocate(30));
    EXPECT_EQ(a.capacity(), 64u);
    EXPECT_EQ(a.constData(), buffer);
    EXPECT_TRUE(a.reallocate(128));
    EXPECT_EQ(a.capacity(), 128u);
    EXPECT_EQ(QByteArray(a.constData(), int(a.size())), QByteArray(20, 'x'));
}

TEST(OvByteArray, WriteAtAndDirectWriting)
{
    OvByteArray a(16, 32);
    a.write("0123456789", 10);
    // Fills bytes 10 to 19, past size() but inside the capacity of 32. They become visible only
    // when writeAt() at 20 moves the size to 24.
    char *gap = a.data() + 10;
    std::memset(gap, 'g', 10);
    EXPECT_EQ(a.writeAt("WXYZ", 4, 20), 4u);
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(QByteArray(a.constData(), 24), QByteArray("0123456789ggggggggggWXYZ"));
    EXPECT_EQ(a.writeAt("ab", 2, 0), 2u);
    EXPECT_EQ(a.size(), 24u);

    // Reserves room behind the 24 bytes in use, hence at least 124. The size moves only in
    // finishWriting(), by the 4 bytes really stored, and uncheckedWrite() relies on the room left
    // over.
    char *room = a.startWriting(100);
    ASSERT_NE(room, nullptr);
    EXPECT_GE(a.capacity(), 124u);
    std::memcpy(room, "tail", 4);
    a.finishWriting(4);
    a.uncheckedWrite("!", 1);
    EXPECT_EQ(QByteArray(a.constData(), int(a.size())), QByteArray("ab23456789ggggggggggWXYZtail!"));
}

TEST(OvByteArray, FillerAndTrailingZeros)
{
    OvByteArray a(16, 0);
    a.write("ab", 2);
    a.writeFiller('\0', 3);
    EXPECT_EQ(a.size(), 5u);
    a.removeTrailingZeros();
    EXPECT_EQ(a.size(), 2u);

    OvByteArray zeros(16, 0);
    zeros.writeFiller('\0', 4);
    zeros.removeTrailingZeros();
    EXPECT_EQ(zeros.size(), 0u);
}

TEST(OvByteArray, HugeReservationFailsWithoutWriting)
{
    OvByteArray a(16, 16);
    a.write("abc", 3);
    // Past the 32-bit capacity: refused, content unchanged, no overflow.
    TestMessageCapture capture;
    EXPECT_EQ(a.startWriting(0xFFFFFFF0u), nullptr);
    ASSERT_EQ(capture.messages().size(), 1);
    // The message names the total, not the request: 3 bytes held plus 4294967280 asked for.
    EXPECT_TRUE(capture.messages().first().endsWith(QLatin1String(": Could not reserve '4294967283' bytes.")))
        << capture.messages().first().toStdString();
    // The literal is far shorter than the length passed, so the refusal has to come before any
    // byte is copied.
    EXPECT_EQ(a.write("defg", 0xFFFFFFF0u), 0u);
    EXPECT_EQ(a.capacity(), 16u);
    EXPECT_EQ(QByteArray(a.constData(), int(a.size())), QByteArray("abc"));
}

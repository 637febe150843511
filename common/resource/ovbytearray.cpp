/*
 * Holds a growable run of bytes with a written size and a hidden prefix. The checked writing
 * methods go through makeOwned() and then ensureRoom(); both rely on reallocate(), the one place
 * where the buffer is replaced. A failed reservation leaves the contents and the size as they
 * were. Growth moves the bytes, so pointers taken earlier become stale.
 */
#include "ovbytearray.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/ovlog.h"

namespace {

// Added to the allocation but not counted in m_capacity: a capacity of 100 allocates 116 bytes.
constexpr unsigned int kPadding = 16;

char *allocateAligned(unsigned int alignment, quint64 size)
{
    // posix_memalign wants a power of two that is a multiple of sizeof(void*).
    std::size_t align = alignment < sizeof(void *) ? sizeof(void *) : alignment;
    if ((align & (align - 1)) != 0)
        return nullptr;
    void *p = nullptr;
    if (::posix_memalign(&p, align, std::size_t(size)) != 0)
        return nullptr;
    return static_cast<char *>(p);
}

} // namespace

OvByteArray::OvByteArray(unsigned int alignment, unsigned int capacity):
    m_alignment(alignment),
    m_capacity(0),
    m_writtenSize(0),
    m_data(nullptr),
    m_ignoredPrefix(0),
    m_ownBuffer(true)
{
    // A failed allocation leaves an empty array with capacity 0; a later write tries again.
    if (capacity > 0)
        reallocate(capacity);
}

OvByteArray::OvByteArray(char *buffer, unsigned int size):
    m_alignment(1),
    m_capacity(size),
    m_writtenSize(size),
    m_data(buffer),
    m_ignoredPrefix(0),
    m_ownBuffer(false)
{
}

OvByteArray::~OvByteArray()
{
    if (m_ownBuffer)
        std::free(m_data);
}

char *OvByteArray::data()
{
    makeOwned();
    return m_data ? m_data + m_ignoredPrefix : nullptr;
}

bool OvByteArray::reallocate(unsigned int newCapacity)
{
    if (newCapacity < m_writtenSize) {
        qWarning("OvByteArray::reallocate(): Unable to decrease capacity. Did you forget to clear() the "
                 "buffer?");
        return false;
    }
    // Equal capacity must go on to allocate: makeOwned() asks for the present capacity to turn
    // borrowed memory into an owned copy.
    if (newCapacity < m_capacity)
        return true;

    // Summed in 64 bits, so the padding cannot wrap a capacity near the 32-bit limit.
    char *buffer = allocateAligned(m_alignment, quint64(newCapacity) + kPadding);
    if (!buffer)
        return false;
    if (m_data && m_writtenSize > 0)
        std::memcpy(buffer, m_data, m_writtenSize);
    if (m_ownBuffer)
        std::free(m_data);
    m_data = buffer;
    m_capacity = newCapacity;
    m_ownBuffer = true;
    return true;
}

bool OvByteArray::ensureRoom(quint64 size)
{
    if (size <= m_capacity)
        return true;
    // The capacity is 32-bit; a request beyond it can never be met.
    constexpr quint64 kMax = std::numeric_limits<unsigned int>::max() - kPadding;
    // Capacity 100 and size 101 give 200; size 500 gives 500. Doubling 3000000000 passes the limit
    // and is cut to 4294967279.
    const quint64 doubled = quint64(m_capacity) * 2;
    const quint64 wanted = qMin(qMax(doubled, size), kMax);
    if (size > kMax || !reallocate(unsigned(wanted))) {
        ovWarning(QStringLiteral("Could not reserve '%1' bytes.").arg(size));
        return false;
    }
    return true;
}

void OvByteArray::reserve(unsigned int size)
{
    ensureRoom(size);
}

void OvByteArray::resize(unsigned int size)
{
    // Callers write into the resized room next, so borrowed memory is copied
    // first; without the room the written size would count bytes past the buffer.
    if (makeOwned() && ensureRoom(size))
        m_writtenSize = size;
}

// Capacity and ownership stay, so a borrowed array is still borrowed and the next write allocates
// its own buffer.
void OvByteArray::clear()
{
    m_writtenSize = 0;
    m_ignoredPrefix = 0;
}

void OvByteArray::removeTrailingZeros()
{
    while (m_writtenSize > 0 && m_data[m_writtenSize - 1] == 0)
        --m_writtenSize;
}

bool OvByteArray::makeOwned()
{
    if (m_ownBuffer)
        return true;
    return reallocate(m_capacity);
}

// All or nothing. source must not point into this buffer, since growing frees the old one before
// the copy.
unsigned int OvByteArray::write(const char *source, unsigned int size)
{
    if (size == 0)
        return 0;
    if (!makeOwned() || !ensureRoom(quint64(m_writtenSize) + size))
        return 0;
    std::memcpy(m_data + m_writtenSize, source, size);
    m_writtenSize += size;
    return size;
}

unsigned int OvByteArray::write(char c)
{
    return write(&c, 1);
}

unsigned int OvByteArray::write(const QByteArray &array)
{
    return write(array.constData(), unsigned(array.size()));
}

unsigned int OvByteArray::write(const OvByteArray &other)
{
    if (&other == this) {
        // Growing would free the source; copy it out first.
        const QByteArray copy(constData(), int(size()));
        return write(copy);
    }
    return write(other.constData(), other.size());
}

unsigned int OvByteArray::writeAt(const char *source, unsigned int size, int pos)
{
    if (pos < 0 || size == 0)
        return 0;
    const quint64 end = quint64(pos) + size;
    if (!makeOwned() || !ensureRoom(end))
        return 0;
    std::memcpy(m_data + pos, source, size);
    // With 10 bytes written, 3 bytes at position 4 leave the size at 10, and 5 bytes at position 8
    // make it 13. Starting past the written end leaves the gap uninitialised.
    m_writtenSize = qMax(m_writtenSize, unsigned(end));
    return size;
}

void OvByteArray::writeFiller(char filler, int count)
{
    if (count <= 0)
        return;
    if (!makeOwned() || !ensureRoom(quint64(m_writtenSize) + unsigned(count)))
        return;
    std::memset(m_data + m_writtenSize, filler, std::size_t(count));
    m_writtenSize += unsigned(count);
}

char *OvByteArray::startWriting(unsigned int size)
{
    if (!makeOwned() || !ensureRoom(quint64(m_writtenSize) + size))
        return nullptr;
    // A writer that gives up has nothing to undo: the written size changes only in
    // finishWriting().
    return m_data + m_writtenSize;
}

// startWriting() provides the owned room this needs; reserve() alone leaves borrowed memory
// borrowed when the size already fits.
void OvByteArray::uncheckedWrite(const char *source, unsigned int size)
{
    std::memcpy(m_data + m_writtenSize, source, size);
    m_writtenSize += size;
}

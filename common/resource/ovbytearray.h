#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

// The byte buffer that media data live in. Every owned allocation is aligned to
// the owner's alignment and has 16 spare bytes after the capacity; the capacity
// only grows (at least doubling), clear() keeps the buffer, a prefix of the
// written bytes can be hidden from readers, and a writer may reserve room,
// write into it and commit the count with finishWriting().
//
// An array may start out borrowing memory owned elsewhere; that memory is never
// written or freed: every writing operation (and non-const data()) first makes
// an owned copy. One owner, one thread at a time.
class OvByteArray
{
public:
    // alignment must be a power of two; 0 and 1 mean no particular alignment.
    OvByteArray(unsigned int alignment, unsigned int capacity);
    // Wraps size bytes at buffer without taking ownership; the memory must stay
    // valid until the array has made its own copy or is destroyed.
    OvByteArray(char *buffer, unsigned int size);
    ~OvByteArray();

    OvByteArray(const OvByteArray &) = delete;
    OvByteArray &operator=(const OvByteArray &) = delete;

    // Visible bytes: the written ones after the ignored prefix.
    const char *data() const { return m_data ? m_data + m_ignoredPrefix : nullptr; }
    const char *constData() const { return data(); }
    char *data();
    unsigned int size() const { return m_writtenSize - unsigned(m_ignoredPrefix); }
    unsigned int capacity() const { return m_capacity; }
    unsigned int alignment() const { return m_alignment; }

    // Grows to newCapacity (never shrinks); false, and nothing changed, when
    // newCapacity is below the written size or memory is exhausted.
    bool reallocate(unsigned int newCapacity);
    // Room for at least size bytes from the buffer start; warns when it fails.
    void reserve(unsigned int size);
    // The written size becomes size; new bytes are not cleared. A borrowed
    // buffer is copied first; nothing changes when the room cannot be had.
    void resize(unsigned int size);
    void clear();
    void setIgnoredPrefix(int count) { m_ignoredPrefix = count; }
    void removeTrailingZeros();

    // Checked writes: each returns the number of bytes written, 0 when the room
    // could not be reserved.
    unsigned int write(const char *source, unsigned int size);
    unsigned int write(char c);
    unsigned int write(const QByteArray &array);
    unsigned int write(const OvByteArray &other);
    // pos counts from the buffer start, not after the prefix.
    unsigned int writeAt(const char *source, unsigned int size, int pos);
    void writeFiller(char filler, int count);

    // Reserves size bytes and returns where to write them, or null when the
    // room could not be reserved; commit with finishWriting().
    char *startWriting(unsigned int size);
    void finishWriting(unsigned int size) { m_writtenSize += size; }
    // No ownership or capacity check: the caller reserved the room.
    void uncheckedWrite(const char *source, unsigned int size);

private:
    bool makeOwned();
    bool ensureRoom(quint64 size);

    unsigned int m_alignment;
    unsigned int m_capacity;
    unsigned int m_writtenSize;
    char *m_data;
    int m_ignoredPrefix;
    bool m_ownBuffer;
};

#pragma once

#include <atomic>

// A reference-counted base for handler objects that must stay alive while one
// of their own callbacks runs. The count starts at 1 (the creator's
// reference); owners call release() instead of deleting, and a callback that
// may lead its owner to release the object brackets itself with addRef() and
// release(). The object is deleted in whichever thread gives back the last
// reference.
class SelfRemovable
{
public:
    virtual ~SelfRemovable() = default;

    // Returns the previous count.
    int addRef() { return m_refCount.fetch_add(1, std::memory_order_seq_cst); }
    // Deletes the object when the previous count was 1 or less.
    void release()
    {
        if (m_refCount.fetch_sub(1, std::memory_order_seq_cst) <= 1)
            delete this;
    }

private:
    std::atomic<int> m_refCount{1};
};

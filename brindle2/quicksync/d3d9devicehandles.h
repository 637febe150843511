#pragma once

// Pieces the device layer's backends share: the reference count of its
// objects and the handle table and device lock of a device manager.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "quicksync/d3d9layer.h"

// Implements AddRef and Release of a layer interface; the last Release
// deletes the object.
template <class Base>
class D3DRefCounted: public Base
{
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// The handles a device manager gave out and which of them holds the device
// lock. A handle opened before the device was replaced is stale: it answers
// DXVA2_E_NEW_VIDEO_DEVICE until it is closed. Any thread.
class D3DDeviceHandleTable
{
public:
    HANDLE open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const HANDLE handle = reinterpret_cast<HANDLE>(++m_lastHandle);
        m_handles.insert(handle);
        return handle;
    }

    // False for a handle that is not open.
    bool close(HANDLE handle)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_handles.erase(handle))
            return false;
        m_stale.erase(handle);
        if (m_owner == handle) {
            m_owner = nullptr;
            m_unlocked.notify_all();
        }
        return true;
    }

    // S_OK for an open, current handle.
    HRESULT check(HANDLE handle) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return checkLocked(handle);
    }

    // Takes the device lock for the handle, waiting for its holder when
    // block is set (until the holder unlocks or closes its handle).
    HRESULT lock(HANDLE handle, BOOL block)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        HRESULT hr = checkLocked(handle);
        if (FAILED(hr))
            return hr;
        if (m_owner && !block)
            return DXVA2_E_VIDEO_DEVICE_LOCKED;
        m_unlocked.wait(lock, [&] { return !m_owner || !m_handles.count(handle); });
        hr = checkLocked(handle);
        if (SUCCEEDED(hr))
            m_owner = handle;
        return hr;
    }

    HRESULT unlock(HANDLE handle)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_owner != handle)
            return E_INVALIDARG;
        m_owner = nullptr;
        m_unlocked.notify_all();
        return S_OK;
    }

    // After the device was replaced.
    void markOpenHandlesStale()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stale.insert(m_handles.begin(), m_handles.end());
    }

private:
    HRESULT checkLocked(HANDLE handle) const
    {
        if (!m_handles.count(handle))
            return E_HANDLE;
        return m_stale.count(handle) ? DXVA2_E_NEW_VIDEO_DEVICE : S_OK;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_unlocked;
    std::set<HANDLE> m_handles;
    std::set<HANDLE> m_stale;
    quintptr m_lastHandle = 0;
    HANDLE m_owner = nullptr;
};

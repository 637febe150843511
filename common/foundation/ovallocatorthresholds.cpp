/*
 * Sets both thresholds under a once flag, so that threads calling at the same time wait until the
 * first has finished.
 */
#include "foundation/ovallocatorthresholds.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void ovHoldAllocatorThresholds()
{
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int kGlibcStartValue = 128 * 1024;
        ::mallopt(M_MMAP_THRESHOLD, kGlibcStartValue);
        ::mallopt(M_TRIM_THRESHOLD, kGlibcStartValue);
    });
#endif
}

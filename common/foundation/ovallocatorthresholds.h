#pragma once

// Holds the C library allocator's thresholds for mapping a block of its own
// and for trimming free memory at the top of an arena at the values glibc
// starts with (128 KiB), for the whole process. Once per process; later
// calls do nothing. Without glibc, nothing.
//
// glibc raises both as blocks are freed: the mapping threshold to the
// largest mapped block freed (up to 32 MiB), after which blocks of that size
// come from the arenas, where each thread's arena keeps what it freed; and
// the trim threshold to twice that. A burst of large request bodies, or one
// large event block through the HTTP client, would then stay resident long
// after it has gone. Held, every large block is a mapping of its own,
// unmapped when freed, and free memory above 128 KiB at an arena's top goes
// back to the system.
//
// Both are one setting of one allocator: set them here only, since setting
// either elsewhere also stops glibc from raising the other.
void ovHoldAllocatorThresholds();

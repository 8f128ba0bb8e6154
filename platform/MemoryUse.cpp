/*
 * Limits how many heaps glibc creates and, on request, returns their free pages to the system.
 */
#include "platform/MemoryUse.h"

// Also what defines __GLIBC__.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void shareHeapsBetweenThreads()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kHeapCount);
#endif
}

void returnFreedMemoryToSystem()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

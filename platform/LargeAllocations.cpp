#include "platform/LargeAllocations.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void returnLargeAllocationsToSystem()
{
#if defined(__GLIBC__)
    // A fixed threshold also turns off glibc's adjustment of it (and of the trim threshold).
    mallopt(M_MMAP_THRESHOLD, int(kLargeAllocationBytes));
#endif
}

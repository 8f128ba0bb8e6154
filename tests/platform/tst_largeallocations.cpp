#include "platform/LargeAllocations.h"

#include <QTest>

#include <cstdlib>
#include <cstring>

// glibc's own allocator only: a sanitizer brings its own.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define ZV_GLIBC_ALLOCATOR 1
#include <malloc.h>
#endif

#if defined(ZV_GLIBC_ALLOCATOR)
namespace {

// Touched and kept in sight of the compiler, so that no allocation is elided.
void* allocate(std::size_t bytes)
{
    void* block = std::malloc(bytes);
    std::memset(block, 0x5a, bytes);
    asm volatile("" : : "g"(block) : "memory");
    return block;
}

} // namespace
#endif

class TestLargeAllocations : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void freedBlocksGoBackToTheSystemAfterAFrameWasFreed()
    {
#if !defined(ZV_GLIBC_ALLOCATOR)
        QSKIP("glibc's own allocator only");
#else
        returnLargeAllocationsToSystem();
        // A full-size frame freed: glibc's adaptive rule would now serve every smaller block
        // (a window-size picture, a PNG buffer) from a heap that seldom shrinks.
        std::free(allocate(12 << 20));
        const std::size_t mappedBefore = mallinfo2().hblkhd;
        void* picture = allocate(2 << 20);
        QVERIFY2(mallinfo2().hblkhd >= mappedBefore + (2 << 20), "a 2 MiB block came from a heap");
        std::free(picture);
        QCOMPARE(mallinfo2().hblkhd, mappedBefore);
        // Smaller blocks stay where they are fastest.
        void* small = allocate(kLargeAllocationBytes / 4);
        QCOMPARE(mallinfo2().hblkhd, mappedBefore);
        std::free(small);
#endif
    }
};

QTEST_GUILESS_MAIN(TestLargeAllocations)
#include "tst_largeallocations.moc"

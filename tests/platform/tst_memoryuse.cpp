#include "platform/MemoryUse.h"

#include <QFile>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <unistd.h>

// glibc's own allocator only: a sanitizer brings its own.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define ZV_GLIBC_ALLOCATOR 1
#include <malloc.h>
#endif

#if defined(ZV_GLIBC_ALLOCATOR)
namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

// Touched and kept in sight of the compiler, so that no allocation is elided.
void* allocate(std::size_t bytes)
{
    void* block = std::malloc(bytes);
    std::memset(block, 0x5a, bytes);
    asm volatile("" : : "g"(block) : "memory");
    return block;
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

// The heaps (arenas) glibc has made so far, as malloc_info lists them.
int heapCount()
{
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (!stream)
        return -1;
    malloc_info(0, stream);
    std::fclose(stream);
    const int count = int(QByteArray(text, qsizetype(size)).count("<heap nr="));
    std::free(text);
    return count;
}

} // namespace
#endif

class TestMemoryUse : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void threadsShareTheHeaps()
    {
#if !defined(ZV_GLIBC_ALLOCATOR)
        QSKIP("glibc's own allocator only");
#else
        shareHeapsBetweenThreads();
        // Streaming threads, queues and pools, all allocating at once.
        constexpr int kThreads = 6;
        std::latch allocated(kThreads);
        std::latch counted(1);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                void* block = allocate(std::size_t{64} * 1024);
                allocated.count_down();
                counted.wait();
                std::free(block);
            });
        allocated.wait();
        const int heaps = heapCount();
        counted.count_down();
        for (std::thread& thread : threads)
            thread.join();
        QVERIFY2(heaps >= 1 && heaps <= kHeapCount, qPrintable(QString::number(heaps)));
#endif
    }

    void freedHolesInAHeapGoBackToTheSystem()
    {
#if !defined(ZV_GLIBC_ALLOCATOR)
        QSKIP("glibc's own allocator only");
#else
        // Whatever earlier code left in the heap: blocks of a picture's size come from the
        // heap (glibc raises its threshold for mapping a block on its own only when a mapped
        // block is freed, and a hole left by earlier allocations can serve the one that would),
        // and free() gives nothing back by itself (the kept block may land in an older hole,
        // below the pictures, which then end the heap).
        QVERIFY(mallopt(M_MMAP_THRESHOLD, int(16 * kMiB)) == 1);
        QVERIFY(mallopt(M_TRIM_THRESHOLD, int(1024 * kMiB)) == 1);
        // Frames and pictures come and go; one block allocated after them stays, so that the
        // heap cannot simply shrink from its end.
        std::vector<void*> pictures;
        pictures.reserve(16);
        for (int i = 0; i < 16; ++i)
            pictures.push_back(allocate(2 * kMiB));
        void* kept = allocate(std::size_t{256} * 1024);
        for (void* picture : pictures)
            std::free(picture);

        const qint64 before = residentBytes();
        returnFreedMemoryToSystem();
        const qint64 after = residentBytes();
        QVERIFY2(before - after >= qint64(24 * kMiB),
                 qPrintable(QStringLiteral("%1 → %2 bytes").arg(before).arg(after)));
        std::free(kept);
#endif
    }
};

QTEST_GUILESS_MAIN(TestMemoryUse)
#include "tst_memoryuse.moc"

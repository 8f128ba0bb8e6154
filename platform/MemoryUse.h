#pragma once

// How the application's memory goes back to the system. Frames (12 MB at 1170×2532), their
// copies, scaled pictures and PNG buffers come and go on a dozen threads; with glibc's defaults
// each thread gets a heap of its own (up to eight per core) and the holes frames leave in them
// are seldom returned, so the application grew with every phone switch. glibc's own mapping
// threshold stays: decoders and buffer pools reuse frame-sized blocks from the heaps, which
// mapping each one anew makes several times slower. Both do nothing where the C library has no
// such settings.

// At start, before any thread is created: all threads share at most kHeapCount heaps.
inline constexpr int kHeapCount = 2;
void shareHeapsBetweenThreads();

// Gives the pages of freed memory in every heap back to the system. After a capture session
// stops and after a screenshot is written, when frames have just been freed.
void returnFreedMemoryToSystem();

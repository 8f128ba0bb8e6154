#pragma once

#include <cstddef>

// Blocks from this size up get pages of their own, given back to the system when freed.
inline constexpr std::size_t kLargeAllocationBytes = std::size_t(1) << 20;

// Called once at start, before any thread is created. A video frame and its copies (12 MB at
// 1170×2532), PNG buffers and decoder pictures are then mapped on their own and unmapped when
// freed. glibc's default instead raises its mapping threshold after the first such block is
// freed and serves the next ones from its per-thread heaps, where frames of different sizes,
// freed on other threads, leave holes that are seldom returned: the application grew by a
// frame or two with every phone switch. No effect where the C library has no such setting.
void returnLargeAllocationsToSystem();

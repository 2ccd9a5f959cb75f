// Memory for the output arrays of large sweeps, kept for reuse.
//
// A sweep over 100,000 frequencies writes 7 to 9 MB of fresh arrays, and the
// caller usually drops them before the next call.  From the C library such
// blocks come as new pages (glibc maps them, or trims the heap when they are
// freed), and the kernel then faults in and zeroes every 4 KiB page on the
// first write: that took as long as the whole computation.  Blocks released
// here are kept, still mapped (and often still in the CPU's caches), and
// handed out again for the next arrays of about the same size.
//
// Plain C++ with no Python: the NumPy allocator in numpy_allocator.cpp calls
// it.  Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>

namespace loudspeaker {

class BlockCache {
public:
    // What the cache keeps at most: enough for the outputs of two sweeps of
    // 100,000 frequencies on two threads at once (8.8 MB each for a vented
    // box).
    static constexpr std::size_t kept_bytes = std::size_t{32} << 20;
    // Alignment of every block (a cache line, and a multiple of what any
    // vector load or store of the passes needs).
    static constexpr std::size_t alignment = 64;

    // A block of at least n bytes (n may be 0), or nullptr when out of memory.
    void* allocate(std::size_t n) noexcept;
    // Gives a block back: it is kept for reuse or returned to the C library.
    // A null pointer is ignored.
    void release(void* block) noexcept;
    // The block resized to n bytes, its first bytes kept, as realloc does;
    // nullptr (and the block still valid) when out of memory.
    void* resize(void* block, std::size_t n) noexcept;

    // The one cache of the process; never destroyed, so arrays freed at
    // interpreter shutdown can still give their blocks back.
    static BlockCache& shared();

private:
    struct Entry {
        void* block;
        std::size_t capacity;
    };
    static constexpr std::size_t slots = 16;

    std::mutex mutex_;
    Entry entries_[slots] = {};  // oldest first
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;

    // Removes entry i and returns its block; mutex_ held.
    void* take(std::size_t i) noexcept;
};

}  // namespace loudspeaker

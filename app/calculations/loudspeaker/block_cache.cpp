#include "loudspeaker/block_cache.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace loudspeaker {

namespace {

// Each block starts with a header of one alignment unit that records its
// capacity; callers get the address just past it.
constexpr std::size_t header = BlockCache::alignment;

// Smaller blocks are not kept: glibc serves them from its heap, where freed
// memory is reused without new page faults.
constexpr std::size_t smallest_kept = std::size_t{64} << 10;

std::size_t& capacity_of(void* block) {
    return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - header);
}

// Blocks of this size and more are backed by transparent huge pages where
// the kernel allows it (as NumPy's own allocator asks): one fault maps 2 MiB
// instead of 4 KiB.
constexpr std::size_t huge_from = std::size_t{4} << 20;

void advise_huge_pages(void* base, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(base) + page - 1) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(base) + size;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)base;
    (void)size;
#endif
}

void* new_block(std::size_t capacity) noexcept {
    void* base = std::aligned_alloc(BlockCache::alignment, header + capacity);
    if (base == nullptr) return nullptr;
    if (capacity >= huge_from) advise_huge_pages(base, header + capacity);
    void* block = static_cast<char*>(base) + header;
    capacity_of(block) = capacity;
    return block;
}

void free_block(void* block) noexcept { std::free(static_cast<char*>(block) - header); }

// A kept block serves a request it exceeds by at most a quarter, so that a
// small array never holds on to a large block.
bool serves(std::size_t capacity, std::size_t n) { return capacity >= n && capacity - n <= n / 4; }

}  // namespace

void* BlockCache::allocate(std::size_t n) noexcept {
    if (n > SIZE_MAX / 2) return nullptr;
    const std::size_t capacity = n == 0 ? alignment : (n + alignment - 1) / alignment * alignment;
    if (capacity >= smallest_kept) {
        std::lock_guard lock(mutex_);
        // The newest block first: it is the likeliest to be in the CPU's caches.
        for (std::size_t i = count_; i-- > 0;) {
            if (serves(entries_[i].capacity, capacity)) return take(i);
        }
    }
    return new_block(capacity);
}

void* BlockCache::take(std::size_t i) noexcept {
    void* block = entries_[i].block;
    bytes_ -= entries_[i].capacity;
    for (std::size_t k = i + 1; k < count_; ++k) entries_[k - 1] = entries_[k];
    --count_;
    return block;
}

void BlockCache::release(void* block) noexcept {
    if (block == nullptr) return;
    const std::size_t capacity = capacity_of(block);
    if (capacity < smallest_kept || capacity > kept_bytes) {
        free_block(block);
        return;
    }
    void* dropped[slots];
    std::size_t n_dropped = 0;
    {
        std::lock_guard lock(mutex_);
        // Make room by letting the oldest blocks go.
        while (count_ == slots || bytes_ + capacity > kept_bytes) dropped[n_dropped++] = take(0);
        entries_[count_++] = Entry{block, capacity};
        bytes_ += capacity;
    }
    for (std::size_t i = 0; i < n_dropped; ++i) free_block(dropped[i]);
}

void* BlockCache::resize(void* block, std::size_t n) noexcept {
    if (block == nullptr) return allocate(n);
    const std::size_t capacity = capacity_of(block);
    if (serves(capacity, n)) return block;
    void* moved = allocate(n);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, n < capacity ? n : capacity);
    release(block);
    return moved;
}

BlockCache& BlockCache::shared() {
    static BlockCache* cache = new BlockCache;
    return *cache;
}

}  // namespace loudspeaker

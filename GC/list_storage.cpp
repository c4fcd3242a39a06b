/*
 * Allocates, grows, shrinks and frees element arrays, choosing the source by byte size: under
 * mapped_bytes they use malloc, realloc and free; at or above it they get anonymous page mappings
 * rounded to whole pages. The kind is recomputed from capacity times element size on every call. A
 * relaxed atomic counter holds the page-rounded bytes of live mappings, and mapped_in_use reads
 * it.
 */
#include "GC/list_storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace gc_detail::list_storage {

namespace {

constexpr std::size_t kPage = 4096;
std::atomic<std::size_t> g_mapped{0};

bool is_mapped(std::size_t bytes) noexcept { return bytes >= mapped_bytes; }
// Rounds up to a whole page: 65537 bytes give 69632.
std::size_t mapping_length(std::size_t bytes) noexcept { return (bytes + kPage - 1) & ~(kPage - 1); }

void* allocate(std::size_t bytes) noexcept {
    if (!is_mapped(bytes)) return std::malloc(bytes);
    void* p = mmap(nullptr, mapping_length(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    g_mapped.fetch_add(mapping_length(bytes), std::memory_order_relaxed);
    return p;
}

void free_bytes(void* items, std::size_t bytes) noexcept {
    if (!items) return;
    if (is_mapped(bytes)) {
        munmap(items, mapping_length(bytes));
        g_mapped.fetch_sub(mapping_length(bytes), std::memory_order_relaxed);
    } else {
        std::free(items);
    }
}

} // namespace

void* resize(void* items, std::size_t old_capacity, std::size_t new_capacity, std::size_t elem) noexcept {
    const std::size_t old_bytes = old_capacity * elem, new_bytes = new_capacity * elem;
    if (new_bytes == 0) {
        free_bytes(items, old_bytes);
        return nullptr;
    }
    if (!items) return allocate(new_bytes);
    if (!is_mapped(old_bytes) && !is_mapped(new_bytes)) return std::realloc(items, new_bytes);
    if (is_mapped(old_bytes) && is_mapped(new_bytes)) {
        // Sizes that round to the same page count keep the mapping as is: 66000 and 69000 bytes
        // both round to 69632.
        if (mapping_length(old_bytes) == mapping_length(new_bytes)) return items;
        // Pages move without a copy.
        void* p = mremap(items, mapping_length(old_bytes), mapping_length(new_bytes), MREMAP_MAYMOVE);
        if (p == MAP_FAILED) return nullptr;
        g_mapped.fetch_add(mapping_length(new_bytes), std::memory_order_relaxed);
        g_mapped.fetch_sub(mapping_length(old_bytes), std::memory_order_relaxed);
        return p;
    }
    // One size is below the threshold and the other is not, so the data is copied into the new
    // kind and the old array is freed.
    void* p = allocate(new_bytes);
    if (!p) return nullptr;
    std::memcpy(p, items, std::min(old_bytes, new_bytes));
    free_bytes(items, old_bytes);
    return p;
}

void release(void* items, std::size_t capacity, std::size_t elem) noexcept { free_bytes(items, capacity * elem); }

std::size_t mapped_in_use() noexcept { return g_mapped.load(std::memory_order_relaxed); }

} // namespace gc_detail::list_storage

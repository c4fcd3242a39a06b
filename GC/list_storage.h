// Storage of the collector's growable lists of headers (generation lists,
// the finalization queue, the destroy list). Large arrays are page mappings
// of their own, so a list that shrinks or goes gives its memory back at
// once: in the C heap, freed list storage stayed in glibc's arenas (up to
// 30 MiB of a binary-trees peak). Small arrays stay in the C heap. The kind
// follows from the capacity alone, so every allocation, resize and release
// of one array must pass its capacity here.
#pragma once
#include <cstddef>

namespace gc_detail::list_storage {

// Arrays of at least this many bytes are mapped.
inline constexpr std::size_t mapped_bytes = 64 * 1024;

// An array for new_capacity elements holding the first elements of items
// (old_capacity of them; items may be null with old_capacity 0). Null when
// memory is short, items then unchanged; null and items released when
// new_capacity is 0.
void* resize(void* items, std::size_t old_capacity, std::size_t new_capacity, std::size_t elem) noexcept;
void release(void* items, std::size_t capacity, std::size_t elem) noexcept;

// Bytes of list storage mapped now (the rest is in the C heap).
std::size_t mapped_in_use() noexcept;

} // namespace gc_detail::list_storage

#include "GC/sweeping.h"

#include <cstring>

#include "GC/marking.h"

namespace gc_detail {

namespace {

void put_back(thread_record* r, object_header* h, unsigned g) {
    void* obj = h->object();
    if (g == gen_middle) {
        const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(obj) - g_heap.base;
        for (std::uintptr_t p = off >> young_page_shift; p <= (off + object_size(h)) >> young_page_shift; ++p)
            gen1_pages[p] = 1;
    }
    const std::size_t block = block_of(obj);
    gen_list& l = block == block_of(static_cast<char*>(obj) + object_size(h)) ? r->bucket(g, block) : r->gens[g].overflow;
    if (&l == &r->gens[g].overflow) r->bucket(g, block);
    l.push(h);
}

} // namespace


// Entries marked since they were queued are alive again.
void process_finalization_queue() {
    header_vector& q = S->queue;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < q.count; ++i) {
        object_header* h = q.items[i];
        const std::int64_t bytes = accounted_bytes(h);
        if (is_marked(h)) {
            S->queue_bytes -= bytes;
            put_back(S->self, h, h->load_mark() == S->gen2_mark ? gen_old : gen_middle);
            slot_allocated_bytes[S->self->slot] += bytes;
        } else if (h->finalized) {
            S->destroy_list.push(h);
            S->queue_bytes -= bytes;
        } else {
            q.items[kept++] = h;
        }
    }
    q.count = kept;
    shrink_past_peak(q, kept);
}

void revive_reached() {
    if (!S->revive) return;
    S->revive = false;
    header_vector& d = S->destroy_list;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < d.count; ++i) {
        object_header* h = d.items[i];
        if (!is_marked(h)) {
            d.items[kept++] = h;
            continue;
        }
        put_back(S->self, h, h->load_mark() == S->gen2_mark ? gen_old : gen_middle);
        slot_allocated_bytes[S->self->slot] += accounted_bytes(h);
    }
    d.count = kept;
}

namespace {

// Survivors move to next (null: they stay, in order); the dead are taken
// out. One pass in list order, so the headers can be fetched ahead: the
// mark byte's cache miss is what a sweep pays per object.
void sweep_list(thread_record* r, gen_list& l, gen_list* next) {
    constexpr std::uint32_t ahead = 16;
    const std::uint8_t gen1 = S->gen1_mark, gen2 = S->gen2_mark;
    object_header** const items = l.items;
    const std::uint32_t n = l.count;
    std::uint32_t kept = 0;
    std::int64_t freed = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i + ahead < n) __builtin_prefetch(&items[i + ahead]->mark);
        object_header* h = items[i];
        const std::uint8_t m = h->load_mark();
        if (m == gen1 || m == gen2) {
            if (next) next->push(h);
            else items[kept++] = h;
            continue;
        }
        const std::int64_t bytes = accounted_bytes(h);
        freed += bytes;
        if (!finalize_of(h) || h->finalized) {
            S->destroy_list.push(h);
        } else {
            S->queue.push(h);
            S->queue_bytes += bytes;
            trace_children(h, S->inline_stack);
            drain(S->inline_stack);
            S->revive = true;
        }
    }
    l.count = next ? 0 : kept;
    // A young list keeps room for what it took this time; an older one for
    // its survivors.
    shrink_past_peak(l, next ? n : kept);
    slot_swept_bytes[r->slot] += freed;
}

// The lists a sweep works on: generation 0's were taken from the thread
// while the world was stopped; the thread registers into gens[0] meanwhile.
generation_lists& swept_lists(thread_record* r, int g) noexcept {
    return g == gen_young ? r->young_swept : r->gens[g];
}

// The lists of blocks a thread no longer uses give their storage back (the
// world is running, so the C heap may be used); not its live generation-0
// lists, which it may be appending to.
void release_drained_lists() noexcept {
    const std::size_t words = block_words();
    for (std::uint32_t s = 0; s <= g_threads.used; ++s) {
        thread_record* r = g_threads.slots[s];
        if (!r || !r->block_bits) continue;
        std::uint64_t* drained = r->block_bits + words;
        for (std::size_t w = 0; w < words; ++w) {
            for (std::uint64_t b = drained[w]; b; b &= b - 1) {
                const std::size_t block = w * 64 + static_cast<std::size_t>(__builtin_ctzll(b));
                for (int g = gen_old; g >= gen_young; --g) {
                    generation_lists& gl = swept_lists(r, g);
                    if (gl.buckets && gl.buckets[block].count == 0) gl.buckets[block].free_storage();
                }
                // The live generation-0 list of the block may hold storage
                // too: the note stays until the next sweep has it in hand,
                // unless the thread uses the block again. Both are read
                // while the thread may be writing them, only to decide that.
                const gen_list* live = r->gens[gen_young].buckets;
                const bool in_use =
                    __atomic_load_n(&r->block_bits[w], __ATOMIC_RELAXED) & (std::uint64_t{1} << (block & 63));
                if (in_use || !live || __atomic_load_n(&live[block].capacity, __ATOMIC_RELAXED) == 0)
                    drained[w] &= ~(std::uint64_t{1} << (block & 63));
            }
        }
    }
}

} // namespace

void sweep() {
    for (std::size_t bi = 0; bi < S->active_count; ++bi) {
        const std::uint32_t block = S->active_blocks[bi];
        for (std::size_t t = 0; t < S->allocating_count; ++t) {
            thread_record* r = S->allocating[t];
            for (int g = S->k; g >= 0; --g) {
                generation_lists& from = swept_lists(r, g);
                if (!from.buckets) continue;
                if (from.buckets[block].count == 0) {
                    // Not the thread's block: its bits are not ours to touch
                    // while it registers (see thread_record::bucket).
                    shrink_past_peak(from.buckets[block], 0);
                    continue;
                }
                gen_list* next = g < gen_old ? &r->bucket(static_cast<unsigned>(g + 1), block) : nullptr;
                sweep_list(r, from.buckets[block], next);
            }
        }
    }
    for (std::size_t t = 0; t < S->allocating_count; ++t) {
        thread_record* r = S->allocating[t];
        for (int g = S->k; g >= 0; --g)
            sweep_list(r, swept_lists(r, g).overflow, g < gen_old ? &r->gens[g + 1].overflow : nullptr);
    }
    release_drained_lists();
}

// Once marked, the survivors of generation 0 are what generation 1 gains
// (a young collection adds them; an older one makes them all of it), and
// generation 0 starts empty.
void roll_young_pages() noexcept {
    const std::size_t pages = (g_heap.size >> young_page_shift) + 1;
    if (S->k == gen_young) {
        auto* g1 = reinterpret_cast<std::uint64_t*>(gen1_pages);
        const auto* y = reinterpret_cast<const std::uint64_t*>(young_pages);
        for (std::size_t i = 0; i < pages / 8; ++i) g1[i] |= y[i];
        for (std::size_t i = pages / 8 * 8; i < pages; ++i) gen1_pages[i] |= young_pages[i];
    } else {
        std::memcpy(gen1_pages, young_pages, pages);
    }
    std::memset(young_pages, 0, pages);
}

// A queued object can be made reachable again by its finalizer, also from an
// old object: the next young card scan must not skip it.
void queue_counts_as_young() noexcept {
    for (std::size_t i = 0; i < S->queue.count; ++i)
        mark_young_pages(S->queue.items[i]->object(), object_size(S->queue.items[i]));
}

} // namespace gc_detail

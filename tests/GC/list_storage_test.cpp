// Storage of the collector's lists: contents survive every change of size
// and kind, and large storage goes back to the system when it is released.
#include "GC/list_storage.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "GC/thread_table.h"

namespace {

namespace ls = gc_detail::list_storage;

constexpr std::size_t kSmall = 1000;                        // in the C heap
constexpr std::size_t kLarge = ls::mapped_bytes / 8 + 1000; // mapped
constexpr std::size_t kHuge = 40 * ls::mapped_bytes / 8;

// True while any page of [p, p + bytes) is mapped.
bool mapped(const void* p, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto a = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    unsigned char v;
    for (std::uintptr_t q = a; q < reinterpret_cast<std::uintptr_t>(p) + bytes; q += page)
        if (mincore(reinterpret_cast<void*>(q), page, &v) == 0 || errno != ENOMEM) return true;
    return false;
}

TEST(ListStorage, ContentsSurviveEveryResize) {
    struct Case {
        const char* what;
        std::size_t from, to;
    } cases[] = {
        {"heap, grown", kSmall, 2 * kSmall},         {"heap to mapped", kSmall, kLarge},
        {"mapped, grown", kLarge, kHuge},            {"mapped, shrunk", kHuge, kLarge},
        {"mapped to heap", kLarge, kSmall},          {"mapped, same pages", kLarge, kLarge + 1},
        {"from nothing", 0, kLarge},
    };
    for (const Case& c : cases) {
        auto* items = static_cast<std::uint64_t*>(ls::resize(nullptr, 0, c.from ? c.from : 1, 8));
        ASSERT_NE(items, nullptr) << c.what;
        std::size_t have = c.from ? c.from : 1;
        for (std::size_t i = 0; i < have; ++i) items[i] = i * 2654435761u;
        if (c.from == 0) {
            ls::release(items, have, 8);
            items = nullptr;
            have = 0;
        }
        auto* grown = static_cast<std::uint64_t*>(ls::resize(items, have, c.to, 8));
        ASSERT_NE(grown, nullptr) << c.what;
        const std::size_t kept = have < c.to ? have : c.to;
        for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(grown[i], i * 2654435761u) << c.what << " entry " << i;
        grown[c.to - 1] = 7; // the whole new size is writable
        ls::release(grown, c.to, 8);
    }
}

// In the C heap, storage of this size stays inside glibc's arena after a
// free; mapped, it is gone at once.
TEST(ListStorage, LargeStorageGoesBackAtRelease) {
    void* items = ls::resize(nullptr, 0, kLarge, 8);
    ASSERT_NE(items, nullptr);
    ASSERT_TRUE(mapped(items, kLarge * 8));
    ls::release(items, kLarge, 8);
    EXPECT_FALSE(mapped(items, kLarge * 8));
    // So does a shrink to nothing.
    items = ls::resize(nullptr, 0, kHuge, 8);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(ls::resize(items, kHuge, 0, 8), nullptr);
    EXPECT_FALSE(mapped(items, kHuge * 8));
}

// A generation list past a peak gives its storage back, and one in steady
// use keeps within half again of what it holds.
TEST(ListStorage, GenerationListsKeepLittleBeyondWhatTheyHold) {
    gc_detail::gen_list l;
    for (std::uint32_t i = 0; i < 200000; ++i) {
        l.push(reinterpret_cast<gc_detail::object_header*>(std::uintptr_t{16} * (i + 1)));
        ASSERT_LE(l.capacity, l.count + l.count / 2 + 8) << i;
    }
    void* peak = l.items;
    l.count = 1000;
    gc_detail::shrink_past_peak(l, l.count);
    EXPECT_LE(l.capacity, 2 * 1000 + 8);
    for (std::uint32_t i = 0; i < l.count; ++i)
        ASSERT_EQ(l.items[i], reinterpret_cast<gc_detail::object_header*>(std::uintptr_t{16} * (i + 1)));
    EXPECT_FALSE(mapped(peak, 200000 * 8)) << "the peak's pages are still mapped";
    l.free_storage();
}

} // namespace

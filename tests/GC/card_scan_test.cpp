// Young collections find young objects stored into old ones through the
// old objects' dirty cards, wherever the member lies: on the object's first
// card, on the next one (a small object across a card boundary), or far
// into a large object.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "GC/gc_layout.h"
#include "tests/GC/gc_fixture.h"

namespace {

using namespace gc_test;

constexpr std::uintptr_t kCard = std::uintptr_t{1} << gc_detail::layout::card_shift;

std::uintptr_t card_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p) / kCard; }

template <std::size_t Pad>
struct Holder {
    char pad[Pad];
    gc_ptr<Tracked> member;
};

// Makes holders until one has its member on another card than its start
// (or on the same one, when wanted), ages it and returns it with the rest
// of the holders dropped.
template <std::size_t Pad>
gc_ptr<Holder<Pad>> old_holder(bool across) {
    gc_ptr<Holder<Pad>> found;
    in_own_frame([&] {
        std::vector<gc_ptr<Holder<Pad>>> made;
        for (int i = 0; i < 4000 && !found; ++i) {
            made.push_back(gcnew<Holder<Pad>>());
            Holder<Pad>* h = made.back().get();
            if ((card_of(h) != card_of(&h->member)) == across) found = made.back();
        }
    });
    gc_detail::collect(1);
    gc_detail::collect(2); // now old
    return found;
}

template <std::size_t Pad>
void young_member_survives(bool across, const char* what) {
    gc_ptr<Holder<Pad>> old = old_holder<Pad>(across);
    ASSERT_TRUE(old) << what << ": no holder laid out as wanted";
    const int destroyed = Tracked::destroyed.load();
    in_own_frame([&] { old->member = gcnew<Tracked>(42); }); // only the old object holds it
    gc_detail::collect(1);
    EXPECT_EQ(Tracked::destroyed.load(), destroyed) << what;
    EXPECT_EQ(old->member->value, 42) << what;
    old->member = nullptr;
    settle();
}

TEST(CardScan, YoungObjectStoredIntoAnOldOneSurvivesWhereverTheMemberLies) {
    settle();
    young_member_survives<64>(false, "small object, member on its first card");
    young_member_survives<6000>(true, "small object across a card boundary");
    young_member_survives<100000>(true, "large object, member cards away");
}

} // namespace

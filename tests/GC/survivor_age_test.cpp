// A young collection keeps what survives it young once: a structure that
// was half built when it came and is dropped soon after goes with the next
// young collection; a second survival promotes it. Old objects that point
// to such a survivor keep it through the cards of the collection that saw
// the store.
#include <gtest/gtest.h>

#include "tests/GC/gc_fixture.h"

namespace {

using gc_test::in_own_frame;
using gc_test::settle;

struct Probe {
    bool* gone;
    int value;
    gc_ptr<Probe> next;
    Probe(bool* g, int v) : gone(g), value(v) {}
    ~Probe() { *gone = true; }
};

TEST(SurvivorAge, DroppedSurvivorGoesWithTheNextYoungCollectionUntilItSurvivesTwice) {
    struct Case {
        int survived;        // young collections it lived through before the drop
        bool young_frees_it; // does one more young collection free it
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}}) {
        settle();
        bool gone = false;
        gc_ptr<Probe>* keep = nullptr;
        in_own_frame([&] { keep = new gc_ptr<Probe>(gcnew<Probe>(&gone, 1)); });
        for (int i = 0; i < c.survived; ++i) gc_detail::collect(1);
        ASSERT_FALSE(gone) << c.survived;
        delete keep;
        gc_detail::collect(1);
        EXPECT_EQ(gone, c.young_frees_it) << "after " << c.survived << " young collections";
        gc_detail::collect(2);
        EXPECT_TRUE(gone) << "a generation-2 collection frees it in any case (" << c.survived << ")";
    }
}

TEST(SurvivorAge, OldParentKeepsItsAgedChildAcrossYoungCollections) {
    bool parent_gone = false, child_gone = false;
    gc_ptr<Probe>* parent = nullptr;
    in_own_frame([&] { parent = new gc_ptr<Probe>(gcnew<Probe>(&parent_gone, 1)); });
    settle(); // the parent is old now
    in_own_frame([&] { (*parent)->next = gcnew<Probe>(&child_gone, 2); });
    // The first sees the store's card and keeps the child young; the second
    // sees no new store, yet the child is still young and reachable only
    // through the parent; the third promotes it.
    for (int i = 0; i < 3; ++i) {
        gc_detail::collect(1);
        ASSERT_FALSE(child_gone) << "young collection " << i + 1 << " freed a child of an old object";
    }
    ASSERT_TRUE((*parent)->next);
    EXPECT_EQ((*parent)->next->value, 2);
    // A middle collection between stores keeps it too.
    gc_detail::collect(2);
    gc_detail::collect(1);
    EXPECT_FALSE(child_gone);
    EXPECT_EQ((*parent)->next->value, 2);
    (*parent)->next = nullptr;
    settle();
    EXPECT_TRUE(child_gone);
    delete parent;
    settle();
    EXPECT_TRUE(parent_gone);
}

// A middle or full collection keeps only the cards stored since the last
// collection: an aged object it promotes, whose old parent's store is older,
// must not be left where the next middle collection sweeps it.
TEST(SurvivorAge, AgedObjectPromotedByAnOlderCollectionKeepsItsOldParent) {
    for (int older : {2, 3}) {
        bool parent_gone = false, child_gone = false;
        gc_ptr<Probe>* parent = nullptr;
        in_own_frame([&] { parent = new gc_ptr<Probe>(gcnew<Probe>(&parent_gone, 1)); });
        settle();
        in_own_frame([&] { (*parent)->next = gcnew<Probe>(&child_gone, 2); });
        gc_detail::collect(1);     // aged
        gc_detail::collect(older); // promoted
        for (int i = 0; i < 3; ++i) {
            gc_detail::collect(2);
            ASSERT_FALSE(child_gone) << "middle collection " << i + 1 << " after a collection of generation "
                                     << older << " freed a child of an old object";
        }
        EXPECT_EQ((*parent)->next->value, 2);
        delete parent;
        settle();
        EXPECT_TRUE(parent_gone && child_gone);
    }
}

// A survivor kept young points to an object made after the collection that
// aged it; the aged one is itself reachable only from an old object.
TEST(SurvivorAge, ChainFromOldThroughAgedToNewSurvives) {
    bool old_gone = false, aged_gone = false, fresh_gone = false;
    gc_ptr<Probe>* root = nullptr;
    in_own_frame([&] { root = new gc_ptr<Probe>(gcnew<Probe>(&old_gone, 1)); });
    settle();
    in_own_frame([&] { (*root)->next = gcnew<Probe>(&aged_gone, 2); });
    gc_detail::collect(1); // aged
    in_own_frame([&] { (*root)->next->next = gcnew<Probe>(&fresh_gone, 3); });
    gc_detail::collect(1); // the aged one is promoted, the new one aged
    gc_detail::collect(1);
    EXPECT_FALSE(aged_gone);
    EXPECT_FALSE(fresh_gone);
    EXPECT_EQ((*root)->next->next->value, 3);
    delete root;
    settle();
    EXPECT_TRUE(old_gone && aged_gone && fresh_gone);
}

} // namespace

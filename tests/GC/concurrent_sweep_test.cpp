// The sweep runs with the world released: mutators register, change roots
// and store pointers while another thread's collection sweeps, and what
// they make meanwhile is live; weak handles wait until the dead are cleared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "GC/gc_handle.h"
#include "GC/gc_policy.h"
#include "tests/GC/gc_fixture.h"

namespace {

using gc_test::in_own_frame;
using gc_test::settle;
using gc_test::Tracked;
using Clock = std::chrono::steady_clock;

struct SweepHookGuard {
    SweepHookGuard(gc_detail::stopped_world_fn fn, void* ctx) { gc_detail::set_sweep_hook(fn, ctx); }
    ~SweepHookGuard() { gc_detail::set_sweep_hook(nullptr, nullptr); }
};

// A thread that keeps growing a rooted chain and storing fresh objects into
// an old anchor, counting what it made.
struct Builder {
    std::atomic<long> made{0};
    std::atomic<bool> stop{false};
    // Held while a collection starts: a thread that allocated its allowance
    // since the release waits for the sweep, which the hook holds.
    std::atomic<bool> go{true};
    std::atomic<bool> ready{false};
    gc_ptr<Tracked>* chain = nullptr;  // a root in the thread's root array
    gc_ptr<Tracked>* anchor = nullptr;
    long last_anchored = -1;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            chain = new gc_ptr<Tracked>();
            anchor = new gc_ptr<Tracked>(gcnew<Tracked>(-1));
            ready.store(true);
            for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                while (!go.load(std::memory_order_acquire) && !stop.load(std::memory_order_relaxed))
                    std::this_thread::yield();
                gc_ptr<Tracked> n = gcnew<Tracked>(static_cast<int>(i));
                n->next = *chain;
                *chain = n;
                (*anchor)->next = gcnew<Tracked>(static_cast<int>(-2 - i));
                last_anchored = -2 - i;
                // A root of its own, made and dropped: the record's lock.
                delete new gc_ptr<Tracked>(n);
                made.store(i + 1, std::memory_order_release);
                if (i % 4096 == 4095) std::this_thread::yield();
            }
        });
        ASSERT_TRUE(gc_test::wait_until([&] { return made.load() >= 1000; }, 10000)) << "builder never started";
    }
    void finish() {
        stop.store(true);
        thread.join();
    }
    ~Builder() {
        delete chain;
        delete anchor;
    }
};

struct HookState {
    Builder* builder;
    long seen_at_entry = -1;
    long made_during = 0;
    bool kept_going = false;
    int calls = 0;
};

// Waits, with the world released, for the builder to make 2000 more objects.
void wait_for_builder(void* ctx) {
    auto* s = static_cast<HookState*>(ctx);
    ++s->calls;
    s->seen_at_entry = s->builder->made.load(std::memory_order_acquire);
    s->builder->go.store(true, std::memory_order_release);
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        s->made_during = s->builder->made.load(std::memory_order_acquire) - s->seen_at_entry;
        if (s->made_during >= 2000) {
            s->kept_going = true;
            return;
        }
    }
}

TEST(ConcurrentSweep, MutatorsRegisterAndKeepWhatTheyMakeWhileTheSweepRuns) {
    Builder b;
    b.start();
    for (int generation : {1, 1, 2, 3}) {
        HookState state{&b};
        b.go.store(false, std::memory_order_release);
        {
            SweepHookGuard hook(&wait_for_builder, &state);
            ASSERT_NE(gc_detail::collect(generation), gc_detail::collect_busy);
        }
        b.go.store(true, std::memory_order_release);
        ASSERT_GE(state.calls, 1);
        EXPECT_TRUE(state.kept_going) << "generation " << generation << ": the builder made "
                                      << state.made_during << " objects in 10 s while the sweep ran";
    }
    b.finish();
    // Young collections first: the anchor is old, its newest member young.
    gc_detail::collect(1);
    gc_detail::collect(1);
    settle();
    long expect = b.made.load() - 1;
    long length = 0;
    for (Tracked* t = b.chain->get(); t; t = t->next.get(), --expect, ++length)
        ASSERT_EQ(t->value, expect) << "node " << length << " of the chain";
    EXPECT_EQ(length, b.made.load());
    ASSERT_TRUE((*b.anchor)->next);
    EXPECT_EQ((*b.anchor)->next->value, b.last_anchored);
}

struct Item : System::TObject {
    int value;
    explicit Item(int v) : value(v) {}
};

struct HandleRace {
    // -1: the thread runs (a thread starting during the sweep waits for it
    // to end), 1: the sweep runs, 2: object made, 3: handle made
    std::atomic<int> step{0};
    std::uint32_t handle = 0;
};

// Gives the other thread time to make its handle during the sweep; it
// must not get one before the dead are cleared.
void let_handle_race(void* ctx) {
    auto* r = static_cast<HandleRace*>(ctx);
    r->step.store(1);
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (r->step.load() < 2 && Clock::now() < end) std::this_thread::yield();
    const auto grace = Clock::now() + std::chrono::milliseconds(200);
    while (r->step.load() < 3 && Clock::now() < grace) std::this_thread::yield();
}

TEST(ConcurrentSweep, WeakHandleToAnObjectMadeDuringTheSweepSurvivesTheClearing) {
    HandleRace race;
    gc_ptr<Item>* keep = new gc_ptr<Item>();
    std::thread t([&] {
        gcnew<Item>(0);
        race.step.store(-1);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (race.step.load() < 1 && Clock::now() < end) std::this_thread::yield();
        *keep = gcnew<Item>(7);
        race.step.store(2);
        race.handle = gc_detail::TGCHandle::InternalAlloc(gc_ptr<System::TObject>(*keep), false);
        race.step.store(3);
    });
    ASSERT_TRUE(gc_test::wait_until([&] { return race.step.load() == -1; })) << "the thread never started";
    {
        SweepHookGuard hook(&let_handle_race, &race);
        gc_detail::collect(1);
    }
    t.join();
    ASSERT_EQ(race.step.load(), 3);
    gc_ptr<System::TObject> got = gc_detail::TGCHandle::InternalGet(race.handle);
    ASSERT_TRUE(got) << "the handle was cleared though its object is reachable";
    EXPECT_EQ(static_cast<Item*>(got.get())->value, 7);
    gc_detail::TGCHandle::InternalFree(race.handle);
    delete keep;
}

void sleep_in_sweep(void*) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

TEST(ConcurrentSweep, PauseIsTheStoppedWorldOnly) {
    in_own_frame([] {
        for (int i = 0; i < 1000; ++i) gcnew<Tracked>(i);
    });
    const auto start = Clock::now();
    {
        SweepHookGuard hook(&sleep_in_sweep, nullptr);
        gc_detail::collect(1);
    }
    const auto whole = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    EXPECT_GE(whole, 500'000'000);
    EXPECT_LT(gc_detail::last_stopped_ns(), 500'000'000u) << "the sweep counted as a pause";
    EXPECT_GT(gc_detail::last_stopped_ns(), 0u);
}

} // namespace

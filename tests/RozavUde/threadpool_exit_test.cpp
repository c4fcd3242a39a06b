// The exit path: a process that used both global pools ends them quickly,
// with no pool or port thread left, and exits normally. The child half runs
// in a process of its own, started by the parent half.
#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "RozavUde/ThreadPoolGlobals.h"
#include "platform/completion_port.h"
#include "tests/RozavUde/pool_fixture.h"

// Declared for posix_spawn, which gets a copy of this environment plus the child marker.
extern char** environ;

namespace {

using namespace pool_test;
using testing_support::wait_until;

// Set only in the spawned child's environment. Which of the two tests runs in a process, and which
// skips, depends on it alone.
constexpr const char* kChildVariable = "NORVANE_THREADPOOL_EXIT_CHILD";

// Names of this process's threads.
std::vector<std::string> thread_names() {
    // Each task's name comes from its comm file. A thread that ends between the listing and the
    // read gives an empty name.
    std::vector<std::string> names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(f, name);
            names.push_back(name);
        }
        closedir(d);
    }
    return names;
}
// Matches comm exactly. Linux keeps at most 15 characters of a thread name, so the names compared
// must fit in that.
int count_named(const char* name) {
    int n = 0;
    for (const auto& t : thread_names()) n += t == name;
    return n;
}

// Work items and the completion packet add to one counter, so the child expects 20 + 1 = 21.
class TCounter : public TLockableObject {
public:
    std::atomic<int> runs{0};
    void Run() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        runs.fetch_add(1);
    }
    void OnPacket(const gc_ptr<IO::TIocpCallback>, gc_ptr<TAsyncResult>) { runs.fetch_add(1); }
};

TEST(ThreadPoolExitChild, TerminateThreadPoolsEndsEveryPoolThread) {
    // Without the marker this skips, so the pools are only ever torn down in the spawned child.
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only as the child of ThreadPoolExit";
    gc_ptr<TCounter> counter = gcnew<TCounter>();
    for (int i = 0; i < 20; ++i) Global::g_ThreadPool->QueueUserWorkItem(work<&TCounter::Run>(counter.get()));
    gc_ptr<TIocpThreadPool> ports = Global::g_Iocp->GetThreadPool();
    // The wait below counts exactly two threads named norvane-iocp.
    ports->AddNewThread();
    gc_ptr<IO::TIocpCallback> op = gcnew<IO::TIocpCallback>(
        MulticastDelegate<IO::TInternalIocpCompletionEvent>::Create<&TCounter::OnPacket>(counter),
        gcnew<IO::TAsyncIoResult>(gc_ptr<TObject>(), gc_ptr<TObject>()));
    // One packet of 1 byte with key 0 on the callback's record. Its delivery runs OnPacket, the
    // twenty-first count.
    ASSERT_TRUE(platform::PostQueuedCompletionStatus(Global::g_Iocp->GetCompletionPortHandle(), 1, 0,
                                                     op->GetOverlapped()));
    ASSERT_TRUE(wait_until([] { return count_named("norvane-iocp") == 2; })) << "the port threads never ran";
    // A pool thread names itself once it runs, which may come after the port threads.
    ASSERT_TRUE(wait_until([] { return count_named("norvane-pool") >= 1; })) << "no pool thread ever ran";

    const auto t0 = std::chrono::steady_clock::now();
    // Timed across the whole shutdown: under a second, yet none of the 21 counts lost.
    Internal::TerminateThreadPools();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(counter->runs.load(), 21) << "queued work or the packet was lost";
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(count_named("norvane-pool"), 0);
    EXPECT_EQ(count_named("norvane-iocp"), 0);
    EXPECT_TRUE(gc_disposable<TThreadPool>::is_disposed(Global::g_ThreadPool.get()));
    EXPECT_TRUE(gc_disposable<IO::TIocp>::is_disposed(Global::g_Iocp.get()));
    // Run again after both pools are disposed; the test only needs it to return.
    Internal::TerminateThreadPools(); // a second run finds nothing to do
}

TEST(ThreadPoolExit, AProcessThatUsedThePoolsExitsCleanly) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    // readlink writes no terminator and returns the length, so the string is cut to that length.
    // The child is this same binary.
    std::string self(4096, '\0');
    self.resize(static_cast<std::size_t>(readlink("/proc/self/exe", self.data(), self.size())));
    // The child runs only the child suite.
    std::string filter = "--gtest_filter=ThreadPoolExitChild.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    // Polls with WNOHANG for up to 60000 ms. On time-out the child is killed and reaped before the
    // failure is reported.
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child did not exit";
    // A crash or kill shows as a signal. A failing test in the child shows as a nonzero exit
    // status instead.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

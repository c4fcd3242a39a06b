/*
 * Tests a socket layer that offers Winsock-style calls, addresses and error numbers on top of
 * kernel sockets, with overlapped operations completing through a completion port. The Engine
 * fixture creates one port per test and registers each TCP socket it makes on that port, using the
 * socket itself as the completion key. It tracks those sockets so TearDown can close them, and
 * reads completions through next(). Completions are matched to operations by the OVERLAPPED
 * address they carry. Where a test needs a blocking call to be waiting before it acts, it polls
 * pending_operation_count first.
 */
#include "platform/socket_engine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/error_text.h"
#include "tests/support.h"

using namespace platform;
using namespace platform::winsock;
using namespace std::chrono_literals;
using testing_support::open_descriptors;

namespace {

// Default wait in next(): a completion that arrives normally is far quicker, so running into these
// 10 s means it was lost.
constexpr std::uint32_t kLongMs = 10000; // only a lost completion reaches it

// A Winsock socket address for 127.0.0.1 or ::1 and a port.
struct WsAddr {
    // Sized for the largest address, the 28-byte IPv6 form. The Winsock family is a 16-bit value
    // in bytes 0-1 and the port is in network order at bytes 2-3.
    unsigned char bytes[28]{};
    int len = 0;
    static WsAddr loop4(std::uint16_t port) {
        WsAddr a;
        sockaddr_in in{};
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel struct is copied whole for its port and address, then its family field is
        // overwritten with the Winsock constant. The port sits at bytes 2-3 in both layouts.
        std::memcpy(a.bytes, &in, sizeof in);
        const std::uint16_t fam = WS_AF_INET;
        std::memcpy(a.bytes, &fam, 2);
        a.len = 16;
        return a;
    }
    static WsAddr loop6(std::uint16_t port) {
        WsAddr a;
        sockaddr_in6 in{};
        in.sin6_port = htons(port);
        in.sin6_addr = in6addr_loopback;
        std::memcpy(a.bytes, &in, sizeof in);
        const std::uint16_t fam = WS_AF_INET6;
        std::memcpy(a.bytes, &fam, 2);
        // 28 is the size of sockaddr_in6, so the length matches the bytes that were copied.
        a.len = 28;
        return a;
    }
    // Read through memcpy because bytes is a plain char array with no alignment for a 16-bit load.
    std::uint16_t family() const {
        std::uint16_t f;
        std::memcpy(&f, bytes, 2);
        return f;
    }
    // Turned back into host order, so a port bound as 40000 reads back as 40000 whatever the byte
    // order.
    std::uint16_t port() const {
        std::uint16_t p;
        std::memcpy(&p, bytes + 2, 2);
        return ntohs(p);
    }
};

// getsockname may fill up to 28 bytes and sets len to the real size. On failure the error is
// recorded and the zeroed address, port 0, is returned.
WsAddr local_name(SOCKET s) {
    WsAddr a;
    a.len = sizeof a.bytes;
    EXPECT_EQ(getsockname(s, a.bytes, &a.len), 0) << WSAGetLastError();
    return a;
}

// A completion port, a listener on loopback and connected pairs.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // A port created on its own, not tied to a handle; sockets are associated with it later,
        // one by one.
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override {
        // Sockets a test already closed are closed again here. As StaleHandleIsNotASocket shows,
        // that fails with WSAENOTSOCK and leaves alone any socket that reused the descriptor.
        for (SOCKET s : owned) closesocket(s);
        CloseCompletionPort(port);
    }
    // INVALID_SOCKET is not recorded, so a failed creation is never passed to closesocket.
    SOCKET track(SOCKET s) {
        if (s != INVALID_SOCKET) owned.push_back(s);
        return s;
    }
    // The socket is its own completion key, so next() reports d.key equal to the socket whose
    // operation completed.
    SOCKET tcp(int af = WS_AF_INET) {
        SOCKET s = track(WSASocketW(af, WS_SOCK_STREAM, WS_IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
        EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
        EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<void*>(std::uintptr_t{s}), port, s, 0), port);
        return s;
    }
    // A listener on an ephemeral loopback port; returns its address.
    WsAddr listen_on(SOCKET l, bool v6 = false) {
        // Port 0 lets the system choose; local_name then reads back the port it chose.
        WsAddr any = v6 ? WsAddr::loop6(0) : WsAddr::loop4(0);
        EXPECT_EQ(bind(l, any.bytes, any.len), 0) << WSAGetLastError();
        EXPECT_EQ(listen(l, 16), 0) << WSAGetLastError();
        return local_name(l);
    }
    // Two connected sockets (client, server side).
    std::pair<SOCKET, SOCKET> pair(bool v6 = false) {
        // The listener stays open and tracked until TearDown; only its first connection is
        // accepted.
        const int af = v6 ? WS_AF_INET6 : WS_AF_INET;
        SOCKET l = tcp(af);
        WsAddr at = listen_on(l, v6);
        SOCKET c = tcp(af);
        // The blocking connect finishes the handshake into the listener's backlog, so the accept
        // below does not wait.
        EXPECT_EQ(WSAConnect(c, at.bytes, at.len, nullptr, nullptr, nullptr, nullptr), 0) << WSAGetLastError();
        // accept does not go through tcp(), so the accepted socket is associated with the port by
        // hand two lines below, again as its own key.
        SOCKET a = track(accept(l, nullptr, nullptr));
        EXPECT_NE(a, INVALID_SOCKET) << WSAGetLastError();
        EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<void*>(std::uintptr_t{a}), port, a, 0), port);
        return {c, a};
    }
    struct Done {
        bool ok = false, timed_out = false;
        std::uint32_t bytes = 0, error = 0;
        std::uintptr_t key = 0;
        OVERLAPPED* ov = nullptr;
    };
    // A failure that carries an OVERLAPPED is a failed operation, with the error kept. A failure
    // with none is taken as a time-out, which the tests treat as a lost completion.
    Done next(std::uint32_t timeout = kLongMs) {
        Done d;
        d.ok = GetQueuedCompletionStatus(port, &d.bytes, &d.key, &d.ov, timeout);
        d.error = d.ok ? 0 : GetLastError();
        d.timed_out = !d.ok && !d.ov;
        return d;
    }

    completion_port* port = nullptr;
    std::vector<SOCKET> owned;
};

// A synchronous send. It returns the bytes handed over or the negated Winsock error, so callers
// compare with -WSAEINTR or -WSAETIMEDOUT.
int send_all(SOCKET s, const void* p, std::uint32_t n) {
    WSABUF b{n, static_cast<char*>(const_cast<void*>(p))};
    std::uint32_t sent = 0;
    if (WSASend(s, &b, 1, &sent, 0, nullptr, nullptr) != 0) return -WSAGetLastError();
    return static_cast<int>(sent);
}

// Returns what a single receive delivers, which may be fewer than n bytes. 0 means the peer
// closed; a negative value is the negated error.
int recv_some(SOCKET s, void* p, std::uint32_t n) {
    WSABUF b{n, static_cast<char*>(p)};
    std::uint32_t got = 0, flags = 0;
    if (WSARecv(s, &b, 1, &got, &flags, nullptr, nullptr) != 0) return -WSAGetLastError();
    return static_cast<int>(got);
}

// A connection the peer resets instead of closing.
void reset(SOCKET s) {
    // Linger on with a time of 0, as two 16-bit Winsock fields. The close then resets the
    // connection instead of ending it in order.
    const std::uint16_t lin[2] = {1, 0};
    ASSERT_EQ(setsockopt(s, WS_SOL_SOCKET, WS_SO_LINGER, lin, 4), 0);
    ASSERT_EQ(closesocket(s), 0);
}

TEST_F(Engine, BoundSocketNamesItsChosenPortAndUnboundSocketHasNoName) {
    SOCKET s = tcp();
    WsAddr a;
    a.len = sizeof a.bytes;
    // Before bind there is no name: the call fails with WSAEINVAL rather than returning a zero
    // address.
    EXPECT_EQ(getsockname(s, a.bytes, &a.len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    WsAddr any = WsAddr::loop4(0);
    ASSERT_EQ(bind(s, any.bytes, any.len), 0);
    WsAddr got = local_name(s);
    EXPECT_EQ(got.family(), WS_AF_INET);
    EXPECT_NE(got.port(), 0);
    EXPECT_EQ(got.len, 16);
}

TEST_F(Engine, SynchronousSendHandsOverEveryByteInOrder) {
    auto [c, a] = pair();
    // 8 MiB cannot fit in the two sockets' buffers. The send blocks until the reader thread drains
    // them, so both must run at once.
    constexpr std::uint32_t kSize = 8u << 20; // far beyond the socket buffers
    std::vector<unsigned char> out(kSize), in(kSize);
    // The i >> 13 term shifts the pattern every 8 KiB, so two blocks arriving swapped would not
    // compare equal.
    for (std::uint32_t i = 0; i < kSize; ++i) out[i] = static_cast<unsigned char>(i * 7 + (i >> 13));
    // a = a copies the structured binding, because a lambda cannot capture a structured binding
    // directly before C++20.
    std::thread reader([&, a = a] {
        std::uint32_t have = 0;
        while (have < kSize) {
            const int n = recv_some(a, in.data() + have, kSize - have);
            if (n <= 0) {
                ADD_FAILURE() << "receive ended with " << n;
                return;
            }
            have += static_cast<std::uint32_t>(n);
        }
    });
    EXPECT_EQ(send_all(c, out.data(), kSize), static_cast<int>(kSize));
    reader.join();
    EXPECT_TRUE(in == out);
}

TEST_F(Engine, OverlappedReceiveCompletesLaterOrAtOnce) {
    auto [c, a] = pair();
    char buf[64];
    OVERLAPPED ov{};
    WSABUF b{sizeof buf, buf};
    std::uint32_t got = 0, flags = 0;
    // Nothing there yet: queued.
    ASSERT_EQ(WSARecv(a, &b, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
    // WSA_IO_PENDING is how a queued overlapped receive reports itself; the 50 ms wait then
    // confirms nothing completes before data arrives.
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_TRUE(next(50).timed_out);
    ASSERT_EQ(send_all(c, "hello", 5), 5);
    Done d = next();
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(d.bytes, 5u);
    // The key is the accepted socket itself, as pair() registered it.
    EXPECT_EQ(d.key, a);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Data already there: done at once, and the completion still comes.
    ASSERT_EQ(send_all(c, "again", 5), 5);
    // Gives the data time to reach the receive buffer, so the next receive takes the at-once path.
    std::this_thread::sleep_for(20ms);
    // It returns 0 with got set, and a completion packet is queued all the same, so a caller must
    // not handle the result twice.
    ASSERT_EQ(WSARecv(a, &b, 1, &got, &flags, &ov, nullptr), 0);
    EXPECT_EQ(got, 5u);
    d = next();
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(d.bytes, 5u);
}

TEST_F(Engine, PendingReceiveSeesGracefulCloseAsZeroAndResetAs10054) {
    struct Case {
        const char* what;
        bool reset;
        std::uint32_t error;
    };
    // An ordered close completes the pending receive with success and 0 bytes; a reset completes
    // it with error 10054 and 0 bytes.
    for (const Case& k : {Case{"close", false, 0u}, Case{"reset", true, 10054u}}) {
        SCOPED_TRACE(k.what);
        auto [c, a] = pair();
        char buf[16];
        OVERLAPPED ov{};
        WSABUF b{sizeof buf, buf};
        std::uint32_t got = 0, flags = 0;
        ASSERT_EQ(WSARecv(a, &b, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        if (k.reset) reset(c);
        else ASSERT_EQ(closesocket(c), 0);
        Done d = next();
        ASSERT_EQ(d.ov, &ov) << "no completion";
        EXPECT_EQ(d.error, k.error);
        EXPECT_EQ(d.bytes, 0u);
    }
    // Ties 10054 to the kernel's ECONNRESET text, so messages shown for the Winsock number read
    // like the system's.
    EXPECT_EQ(GetSystemErrorMessage(10054), std::strerror(ECONNRESET));
}

TEST_F(Engine, ClosingAbortsQueuedOperationsAndWakesBlockedCallers) {
    auto [c, a] = pair();
    char buf1[16], buf2[16];
    OVERLAPPED ov1{}, ov2{};
    WSABUF b1{sizeof buf1, buf1}, b2{sizeof buf2, buf2};
    std::uint32_t got = 0, flags = 0;
    ASSERT_EQ(WSARecv(a, &b1, 1, &got, &flags, &ov1, nullptr), SOCKET_ERROR);
    // A second overlapped receive queues behind the first on the same socket.
    ASSERT_EQ(WSARecv(a, &b2, 1, &got, &flags, &ov2, nullptr), SOCKET_ERROR);

    // 1 marks the thread's result as not yet written; the result expected here is negative.
    std::atomic<int> blocked_result{1};
    std::thread t([&, a = a] {
        char x[8];
        blocked_result = recv_some(a, x, sizeof x);
    });
    // Waits up to 10 s until the two overlapped receives and the blocking one are all queued (3).
    // Closing earlier would test a receive that never blocked.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         pending_operation_count(a) < 3 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pending_operation_count(a), 3u) << "the blocking receive never queued";

    ASSERT_EQ(closesocket(a), 0);
    t.join();
    // The blocked synchronous caller is woken with WSAEINTR instead of being left waiting.
    EXPECT_EQ(blocked_result.load(), -WSAEINTR);
    // The queued overlapped receives complete with 995, the number the mapping table below gives
    // ECANCELED. They complete in the order they were issued.
    Done d1 = next(), d2 = next();
    EXPECT_EQ(d1.ov, &ov1) << "queued operations complete in order";
    EXPECT_EQ(d2.ov, &ov2);
    EXPECT_EQ(d1.error, 995u);
    EXPECT_EQ(d2.error, 995u);
    // A further completion within 50 ms would mean an aborted operation was reported twice.
    EXPECT_TRUE(next(50).timed_out) << "each operation completes once";
    (void)c;
}

TEST_F(Engine, StaleHandleIsNotASocketEvenWhenItsDescriptorIsReused) {
    // Not tracked: it is closed here on purpose, and its handle then stays stale.
    SOCKET s = WSASocketW(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP, nullptr, 0, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    const int fd = descriptor_of(s);
    ASSERT_EQ(closesocket(s), 0);
    // The kernel reuses the lowest free descriptor, so the new socket gets the old descriptor but
    // a different handle value.
    SOCKET again = track(WSASocketW(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP, nullptr, 0, 0));
    ASSERT_EQ(descriptor_of(again), fd) << "the kernel hands out the lowest free descriptor";
    EXPECT_NE(again, s);
    // The stale handle is refused with WSAENOTSOCK and does not reach the descriptor now owned by
    // again; the last check confirms that.
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    WsAddr any = WsAddr::loop4(0);
    EXPECT_EQ(bind(s, any.bytes, any.len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(descriptor_of(again), fd) << "the new socket is untouched";
}

TEST_F(Engine, AcceptExDeliversTheConnectionIntoThePreCreatedSocket) {
    SOCKET l = tcp();
    WsAddr at = listen_on(l);
    SOCKET target = tcp();
    // Receive length 0 and address lengths of 32 lay out the local address at offset 0 and the
    // remote one at offset 32.
    unsigned char addrs[64]{};
    OVERLAPPED ov{};
    std::uint32_t got = 0;
    // With no data to receive, the accept completes as soon as a connection arrives instead of
    // waiting for the first bytes.
    ASSERT_FALSE(AcceptEx(l, target, addrs, 0, 32, 32, &got, &ov));
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    SOCKET c = tcp();
    ASSERT_EQ(WSAConnect(c, at.bytes, at.len, nullptr, nullptr, nullptr, nullptr), 0);
    Done d = next();
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.ov, &ov);
    // The completion carries the listener's key, not the key of the pre-created target socket.
    EXPECT_EQ(d.key, l);

    WsAddr client = local_name(c);
    WsAddr remote;
    // Only 16 bytes are copied, the size of an IPv4 address.
    std::memcpy(remote.bytes, addrs + 32, 16);
    EXPECT_EQ(remote.port(), client.port()) << "the remote address goes to the second area";
    WsAddr local;
    std::memcpy(local.bytes, addrs, 16);
    EXPECT_EQ(local.port(), at.port());

    // The pre-created handle now is the connection, still on the port.
    ASSERT_EQ(send_all(c, "ping", 4), 4);
    char buf[8];
    // A plain receive on target gets the client's bytes, so the connection now lives in the
    // pre-created socket.
    EXPECT_EQ(recv_some(target, buf, sizeof buf), 4);
    OVERLAPPED rov{};
    WSABUF b{sizeof buf, buf};
    std::uint32_t flags = 0;
    // An overlapped receive on target still completes through the port with target's own key.
    ASSERT_EQ(WSARecv(target, &b, 1, &got, &flags, &rov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(send_all(c, "pong", 4), 4);
    d = next();
    EXPECT_EQ(d.ov, &rov);
    EXPECT_EQ(d.key, target);
    EXPECT_EQ(d.bytes, 4u);
}

TEST_F(Engine, ConnectExSucceedsOrReportsRefusal) {
    SOCKET l = tcp();
    WsAddr at = listen_on(l);
    LPFN_CONNECTEX connect_ex = nullptr;
    std::uint32_t ret = 0;
    GUID id = WSAID_CONNECTEX;
    SOCKET c = tcp();
    // ConnectEx is not called directly: its pointer is fetched through WSAIoctl with
    // WSAID_CONNECTEX, the Winsock way of reaching extension functions.
    ASSERT_EQ(WSAIoctl(c, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &connect_ex, sizeof connect_ex, &ret,
                       nullptr, nullptr),
              0);
    ASSERT_NE(connect_ex, nullptr);
    OVERLAPPED ov{};
    // ConnectEx may finish at once or pend; a completion is queued in both cases, so next() is
    // read either way.
    const bool at_once = connect_ex(c, at.bytes, at.len, nullptr, 0, &ret, &ov);
    if (!at_once) {
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    Done d = next();
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.ov, &ov);

    // A port nobody listens on: take one and let it go.
    SOCKET gone = tcp();
    // Binding and listening yields a port the system chose; closing the listener leaves that port
    // with nobody listening.
    WsAddr dead = listen_on(gone);
    ASSERT_EQ(closesocket(gone), 0);
    SOCKET r = tcp();
    OVERLAPPED rov{};
    // Refusal may come as a queued completion carrying WSAECONNREFUSED or as an immediate error.
    if (connect_ex(r, dead.bytes, dead.len, nullptr, 0, &ret, &rov)) FAIL() << "connected to a closed port";
    if (WSAGetLastError() == WSA_IO_PENDING) {
        d = next();
        EXPECT_EQ(d.ov, &rov);
        EXPECT_EQ(d.error, static_cast<std::uint32_t>(WSAECONNREFUSED));
    } else {
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    }
    // The blocking connect reports the same.
    SOCKET b = tcp();
    EXPECT_EQ(WSAConnect(b, dead.bytes, dead.len, nullptr, nullptr, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST_F(Engine, ReceiveTimeOutEndsABlockedReceive) {
    auto [c, a] = pair();
    const std::uint32_t ms = 100;
    // The time-out is a 32-bit count of milliseconds, not a timeval: 100 here.
    ASSERT_EQ(setsockopt(a, WS_SOL_SOCKET, WS_SO_RCVTIMEO, &ms, 4), 0);
    char buf[4];
    const auto t0 = std::chrono::steady_clock::now();
    // The receive ends with -WSAETIMEDOUT. The 90 ms bound leaves room for clock granularity below
    // the 100 ms set.
    EXPECT_EQ(recv_some(a, buf, sizeof buf), -WSAETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
    // Data sent afterwards is still there for the next receive.
    ASSERT_EQ(send_all(c, "x", 1), 1);
    // The time-out does not break the socket: data sent later is still received.
    EXPECT_EQ(recv_some(a, buf, sizeof buf), 1);
}

TEST_F(Engine, OptionsKeepTheirWinsockMeaning) {
    SOCKET s = tcp();
    int v = 0, len = 4;
    const int size = 96 * 1024;
    ASSERT_EQ(setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVBUF, &size, 4), 0);
    ASSERT_EQ(getsockopt(s, WS_SOL_SOCKET, WS_SO_RCVBUF, &v, &len), 0);
    // The value read back must be the value set, 98304, whereas Linux's own getsockopt reports
    // SO_RCVBUF doubled.
    EXPECT_EQ(v, size) << "the size set is the size read back";

    // Linger given as two 16-bit fields, on = 1 and 7 seconds, and read back in the same layout.
    const std::uint16_t lin[2] = {1, 7};
    ASSERT_EQ(setsockopt(s, WS_SOL_SOCKET, WS_SO_LINGER, lin, 4), 0);
    std::uint16_t back[2] = {};
    len = 4;
    ASSERT_EQ(getsockopt(s, WS_SOL_SOCKET, WS_SO_LINGER, back, &len), 0);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 7);

    // A set from one byte is accepted; the read back uses a 4-byte int and only needs to be
    // nonzero.
    const unsigned char yes = 1; // a one-byte BOOL is accepted
    ASSERT_EQ(setsockopt(s, WS_IPPROTO_TCP, WS_TCP_NODELAY, &yes, 1), 0);
    len = 4;
    ASSERT_EQ(getsockopt(s, WS_IPPROTO_TCP, WS_TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);

    const int on = 1;
    ASSERT_EQ(setsockopt(s, WS_IPPROTO_IP, WS_IP_DONTFRAGMENT, &on, 4), 0);
    len = 4;
    ASSERT_EQ(getsockopt(s, WS_IPPROTO_IP, WS_IP_DONTFRAGMENT, &v, &len), 0);
    EXPECT_EQ(v, 1);

    len = 4;
    ASSERT_EQ(getsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, &v, &len), 0);
    EXPECT_EQ(v, WS_SOCK_STREAM);

    struct Refused {
        int level, name, error;
    };
    // An unknown option name, SO_MAX_MSG_SIZE on a stream socket, and an unknown level are each
    // refused with WSAENOPROTOOPT.
    for (const Refused& r : {Refused{WS_SOL_SOCKET, 0x7777, WSAENOPROTOOPT},
                             Refused{WS_SOL_SOCKET, WS_SO_MAX_MSG_SIZE, WSAENOPROTOOPT},
                             Refused{0x1234, 1, WSAENOPROTOOPT}}) {
        len = 4;
        EXPECT_EQ(getsockopt(s, r.level, r.name, &v, &len), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), r.error) << r.level << "/" << r.name;
    }
    // A 2-byte buffer is too small for the 4-byte value, which gives WSAEFAULT rather than a
    // truncated result.
    len = 2;
    EXPECT_EQ(getsockopt(s, WS_SOL_SOCKET, WS_SO_RCVBUF, &v, &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(Engine, DatagramsCarryTheSenderAndReportTruncation) {
    // Datagram sockets, not associated with the port; every call on them here is synchronous.
    SOCKET rx = track(WSASocketW(WS_AF_INET, WS_SOCK_DGRAM, WS_IPPROTO_UDP, nullptr, 0, 0));
    SOCKET tx = track(WSASocketW(WS_AF_INET, WS_SOCK_DGRAM, WS_IPPROTO_UDP, nullptr, 0, 0));
    ASSERT_NE(rx, INVALID_SOCKET);
    WsAddr any = WsAddr::loop4(0);
    ASSERT_EQ(bind(rx, any.bytes, any.len), 0);
    // tx is bound too, so its port is known and can be compared with the sender address rx
    // reports.
    ASSERT_EQ(bind(tx, any.bytes, any.len), 0);
    WsAddr to = local_name(rx);
    char msg[100];
    std::memset(msg, 'u', sizeof msg);
    WSABUF b{sizeof msg, msg};
    std::uint32_t n = 0;
    ASSERT_EQ(WSASendTo(tx, &b, 1, &n, 0, to.bytes, to.len, nullptr, nullptr), 0) << WSAGetLastError();
    EXPECT_EQ(n, sizeof msg);

    char in[200];
    WSABUF rb{sizeof in, in};
    WsAddr from;
    from.len = sizeof from.bytes;
    std::uint32_t flags = 0;
    // from.len starts at the full 28 bytes of room; the call leaves the real address size in it.
    ASSERT_EQ(WSARecvFrom(rx, &rb, 1, &n, &flags, from.bytes, &from.len, nullptr, nullptr), 0);
    EXPECT_EQ(n, sizeof msg);
    EXPECT_EQ(from.port(), local_name(tx).port());
    EXPECT_EQ(from.family(), WS_AF_INET);

    ASSERT_EQ(WSASendTo(tx, &b, 1, &n, 0, to.bytes, to.len, nullptr, nullptr), 0);
    // A 10-byte buffer for a 100-byte datagram fails with WSAEMSGSIZE instead of returning
    // silently truncated data.
    WSABUF small{10, in};
    EXPECT_EQ(WSARecvFrom(rx, &small, 1, &n, &flags, from.bytes, &from.len, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
}

TEST_F(Engine, Ipv6LoopbackEndToEnd) {
    // The probe socket is untracked and closed at once. The test is skipped if an IPv6 socket
    // cannot be made or bound to ::1.
    SOCKET probe = WSASocketW(WS_AF_INET6, WS_SOCK_STREAM, WS_IPPROTO_TCP, nullptr, 0, 0);
    if (probe == INVALID_SOCKET) GTEST_SKIP() << "no IPv6 here";
    WsAddr lo = WsAddr::loop6(0);
    const bool have = bind(probe, lo.bytes, lo.len) == 0;
    closesocket(probe);
    if (!have) GTEST_SKIP() << "::1 is not configured";

    auto [c, a] = pair(true);
    WsAddr peer;
    peer.len = sizeof peer.bytes;
    // The peer name comes back in Winsock IPv6 form: family WS_AF_INET6 and length 28.
    ASSERT_EQ(getpeername(a, peer.bytes, &peer.len), 0);
    EXPECT_EQ(peer.family(), WS_AF_INET6);
    EXPECT_EQ(peer.len, 28);
    char buf[8];
    OVERLAPPED ov{};
    WSABUF b{sizeof buf, buf};
    std::uint32_t got = 0, flags = 0;
    ASSERT_EQ(WSARecv(a, &b, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(send_all(c, "six", 3), 3);
    Done d = next();
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(d.bytes, 3u);
}

TEST_F(Engine, ArgumentsAreCheckedBeforeAnythingHappens) {
    SOCKET s = tcp();
    char buf[4];
    WSABUF two[2] = {{4, buf}, {4, buf}};
    std::uint32_t n = 0, flags = 0;
    // A receive with two buffers is refused with WSAEINVAL, and a send with a flag the layer does
    // not take gets WSAEOPNOTSUPP.
    EXPECT_EQ(WSARecv(s, two, 2, &n, &flags, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(WSASend(s, two, 1, &n, 0x1000, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
    // An unknown address family, 99, is refused at socket creation.
    EXPECT_EQ(WSASocketW(99, WS_SOCK_STREAM, 0, nullptr, 0, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    // A family value of 7 in the first two bytes is refused with WSAEAFNOSUPPORT.
    unsigned char bad[16] = {7, 0};
    EXPECT_EQ(bind(s, bad, 16), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    // A length of 1 cannot even hold the family field, so the failure is WSAEFAULT instead of a
    // family error.
    EXPECT_EQ(bind(s, bad, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    std::uint32_t arg = 1;
    EXPECT_EQ(ioctlsocket(s, FIONBIO_, &arg), SOCKET_ERROR) << "there is no non-blocking mode to switch";
    // Overlapped I/O on a socket without a port has nowhere to complete.
    SOCKET lone = track(WSASocketW(WS_AF_INET, WS_SOCK_STREAM, 0, nullptr, 0, 0));
    // The socket has no port to complete on, so the overlapped receive is refused at issue instead
    // of being queued.
    OVERLAPPED ov{};
    EXPECT_EQ(WSARecv(lone, two, 1, &n, &flags, &ov, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(SocketErrors, KernelAndResolverErrorsBecomeWinsockNumbers) {
    struct Row {
        int err;
        bool shut;
        int ws;
    };
    // EPIPE maps to 10054 unless the second argument is true, in which case it maps to 10058.
    for (const Row& r : {Row{ECONNRESET, false, 10054}, Row{ECONNREFUSED, false, 10061},
                         Row{EPIPE, false, 10054}, Row{EPIPE, true, 10058}, Row{EAGAIN, false, 10035},
                         Row{EADDRINUSE, false, 10048}, Row{ETIMEDOUT, false, 10060}, Row{ENOTCONN, false, 10057},
                         Row{ECANCELED, false, 995}, Row{EBADF, false, 10038}})
        EXPECT_EQ(winsock_error_from_errno(r.err, r.shut), r.ws) << std::strerror(r.err);
    // An errno with no Winsock number comes back with kUnmappedErrnoBit set; masking that bit
    // gives EDOM again, and its message is "Unknown error".
    EXPECT_EQ(winsock_error_from_errno(EDOM) & ~kUnmappedErrnoBit, EDOM) << "an unmapped errno is kept";
    EXPECT_EQ(GetSystemErrorMessage(static_cast<std::uint32_t>(winsock_error_from_errno(EDOM))), "Unknown error");
    // Resolver codes from getaddrinfo map to 11001 through 11003.
    EXPECT_EQ(winsock_error_from_gai(EAI_NONAME), 11001);
    EXPECT_EQ(winsock_error_from_gai(EAI_AGAIN), 11002);
    EXPECT_EQ(winsock_error_from_gai(EAI_FAIL), 11003);
    EXPECT_EQ(GetSystemErrorMessage(10061), std::strerror(ECONNREFUSED));
}

// Several connections echo messages with overlapped operations only; a
// receive is issued sometimes before and sometimes after its data arrives,
// so both the at-once and the queued path run against the poller. A lost
// wake-up shows as a completion that never comes.
TEST_F(Engine, OverlappedPingPongLosesNoWakeUp) {
    // 8 connections of 2000 round trips each: 16000 client receives, enough for a rare lost
    // wake-up to show.
    constexpr int kPairs = 8, kRounds = 2000;
    struct Side {
        SOCKET s = INVALID_SOCKET;
        bool client = false;
        // One receive record and one send record per side, so at most one of each is outstanding.
        // A completion's ov tells the side and the direction.
        OVERLAPPED rov{}, sov{};
        char rbuf[64]{};
        // The 8 message bytes stay zero: only the byte count is checked.
        char sbuf[8]{};
        int rounds = 0;
    };
    std::vector<Side> sides(2 * kPairs);
    for (int i = 0; i < kPairs; ++i) {
        auto [c, a] = pair();
        sides[2 * i].s = c;
        sides[2 * i].client = true;
        sides[2 * i + 1].s = a;
    }
    // An at-once result and a pending one both count as issued, since either produces a completion
    // on the port.
    auto post_recv = [](Side& sd) {
        WSABUF b{sizeof sd.rbuf, sd.rbuf};
        std::uint32_t n = 0, flags = 0;
        return WSARecv(sd.s, &b, 1, &n, &flags, &sd.rov, nullptr) == 0 || WSAGetLastError() == WSA_IO_PENDING;
    };
    auto post_send = [](Side& sd) {
        WSABUF b{sizeof sd.sbuf, sd.sbuf};
        std::uint32_t n = 0;
        return WSASend(sd.s, &b, 1, &n, 0, &sd.sov, nullptr) == 0 || WSAGetLastError() == WSA_IO_PENDING;
    };
    // The client's receive follows its first send.
    for (auto& sd : sides) ASSERT_TRUE(sd.client ? post_send(sd) : post_recv(sd));
    // Counts clients that reached kRounds; the loop ends when all 8 have.
    int finished = 0;
    // Marks clients whose first send completed. Only that completion posts a receive; later
    // receives are posted together with their sends.
    bool first[2 * kPairs] = {};
    while (finished < kPairs) {
        Done d = next();
        ASSERT_FALSE(d.timed_out) << "a completion was lost; " << finished << " pairs done";
        ASSERT_TRUE(d.ok) << d.error;
        Side* sd = nullptr;
        // A linear search of the 16 sides by record address.
        for (auto& x : sides)
            if (d.ov == &x.rov || d.ov == &x.sov) sd = &x;
        ASSERT_NE(sd, nullptr);
        const std::size_t idx = static_cast<std::size_t>(sd - sides.data());
        // Send completions need no action other than the client's first one.
        if (d.ov == &sd->sov) {
            ASSERT_EQ(d.bytes, 8u);
            if (sd->client && !first[idx]) {
                first[idx] = true;
                ASSERT_TRUE(post_recv(*sd));
            }
            continue;
        }
        ASSERT_EQ(d.bytes, 8u) << "messages of 8 bytes arrive whole on loopback";
        if (sd->client) {
            // Rounds are counted on client receives. At 2000 the client posts nothing further, so
            // the server's last receive stays queued.
            if (++sd->rounds == kRounds) {
                ++finished;
                continue;
            }
            // Alternate: receive first, or send first and receive after.
            if (sd->rounds % 2) {
                // Odd rounds post the receive before the send, even rounds after it. The echo can
                // therefore arrive before or after its receive is queued.
                ASSERT_TRUE(post_recv(*sd));
                ASSERT_TRUE(post_send(*sd));
            } else {
                ASSERT_TRUE(post_send(*sd));
                ASSERT_TRUE(post_recv(*sd));
            }
        } else {
            // The server re-posts its receive before echoing. The client sends again only after
            // the echo, so each message finds a receive already queued.
            ASSERT_TRUE(post_recv(*sd));
            ASSERT_TRUE(post_send(*sd));
        }
    }
    // The servers' last receives are still queued on their records.
    for (auto& sd : sides) closesocket(sd.s);
}

// Interest in readiness is armed only while something waits, per
// direction: a receive and a send waiting on one socket at once must each
// be woken by its own readiness, whichever comes first.
TEST_F(Engine, ReceiveAndSendWaitingTogetherAreEachWokenByTheirReadiness) {
    auto [c, a] = pair();
    const std::uint32_t small = 64 * 1024;
    // Shrinks the sender's and receiver's buffers to 64 KiB, so the 8 MiB send stays pending until
    // the peer reads.
    ASSERT_EQ(setsockopt(c, WS_SOL_SOCKET, WS_SO_SNDBUF, &small, 4), 0);
    ASSERT_EQ(setsockopt(a, WS_SOL_SOCKET, WS_SO_RCVBUF, &small, 4), 0);
    // More than the two buffers hold: the send stays queued until the
    // peer reads.
    std::vector<char> big(8u << 20, 'x');
    char rbuf[16];
    OVERLAPPED rov{}, sov{};
    WSABUF rb{sizeof rbuf, rbuf};
    std::uint32_t n = 0, flags = 0;
    // The receive is queued first, then the send; both pend, hence a count of 2.
    ASSERT_EQ(WSARecv(c, &rb, 1, &n, &flags, &rov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    WSABUF sb{static_cast<std::uint32_t>(big.size()), big.data()};
    ASSERT_EQ(WSASend(c, &sb, 1, &n, 0, &sov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(pending_operation_count(c), 2u);

    // The peer talks back while the send is stuck: the receive completes
    // alone.
    ASSERT_EQ(send_all(a, "ping", 4), 4);
    // Must be the receive while the send is still pending, leaving 1 operation.
    Done d = next();
    ASSERT_FALSE(d.timed_out) << "the receive was not woken while a send waited";
    EXPECT_EQ(d.ov, &rov);
    EXPECT_EQ(d.bytes, 4u);
    EXPECT_EQ(pending_operation_count(c), 1u);

    // The peer drains the stream: the send completes whole.
    std::vector<char> sink(1 << 20);
    // This thread drains all 8 MiB in synchronous reads of up to 1 MiB; only then can the
    // overlapped send complete.
    std::size_t got = 0;
    while (got < big.size()) {
        const int r = recv_some(a, sink.data(), static_cast<std::uint32_t>(sink.size()));
        ASSERT_GT(r, 0) << "stream ended after " << got;
        got += static_cast<std::size_t>(r);
    }
    d = next();
    ASSERT_FALSE(d.timed_out) << "the send was not woken when the peer read";
    EXPECT_EQ(d.ov, &sov);
    // The overlapped send completes with the whole 8 MiB, not a partial count.
    EXPECT_EQ(d.bytes, big.size());
    EXPECT_EQ(pending_operation_count(c), 0u);
}

// A blocking send stuck on a full stream must not hold up receives of the
// same socket, blocking or overlapped, nor the peer's close reaching them.
TEST_F(Engine, BlockedSendLeavesTheReceiveSideFree) {
    auto [c, a] = pair();
    // 16 MiB from a blocking send on its own thread cannot fit in the buffers, so the send waits.
    std::vector<char> big(16u << 20, 'x');
    std::atomic<int> sent{0};
    std::thread sender([&] { sent = send_all(c, big.data(), static_cast<std::uint32_t>(big.size())); });
    // The sender fills the buffers and waits.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pending_operation_count(c) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // A waiting blocking send counts as one pending operation, which tells the test it is stuck.
    ASSERT_EQ(pending_operation_count(c), 1u) << "the send never had to wait";

    ASSERT_EQ(send_all(a, "abc", 3), 3);
    char buf[8];
    // A synchronous receive on the same socket is served while the send is blocked.
    EXPECT_EQ(recv_some(c, buf, sizeof buf), 3);
    OVERLAPPED rov{};
    WSABUF rb{sizeof buf, buf};
    std::uint32_t n = 0, flags = 0;
    const int r = WSARecv(c, &rb, 1, &n, &flags, &rov, nullptr);
    ASSERT_TRUE(r == SOCKET_ERROR && WSAGetLastError() == WSA_IO_PENDING);
    // A half-close from the peer completes the pending overlapped receive with 0 bytes.
    ASSERT_EQ(shutdown(a, SD_SEND), 0);
    Done d = next();
    ASSERT_FALSE(d.timed_out) << "the peer's close did not reach the receive";
    EXPECT_EQ(d.ov, &rov);
    EXPECT_EQ(d.bytes, 0u);

    // Closing the peer ends the stuck send with an error rather than never.
    closesocket(a);
    sender.join();
    // The stuck send returns a negative error; which error is not checked.
    EXPECT_LT(sent.load(), 0);
}

TEST_F(Engine, ClosingEverythingLeavesNoDescriptorBehind) {
    // The engine's epoll descriptor comes with the first socket and stays.
    ASSERT_EQ(closesocket(WSASocketW(WS_AF_INET, WS_SOCK_STREAM, 0, nullptr, 0, 0)), 0);
    // Counted after the engine's epoll descriptor exists, so that lasting descriptor is not taken
    // for a leak.
    const int before = open_descriptors();
    {
        std::vector<SOCKET> made;
        for (int i = 0; i < 16; ++i) {
            auto [c, a] = pair();
            made.push_back(c);
            made.push_back(a);
        }
        // owned holds all 48 sockets, listeners included, while made only repeats the pairs.
        // Clearing owned keeps TearDown from closing them again.
        for (SOCKET s : owned) closesocket(s);
        owned.clear();
    }
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace

namespace {

// A blocked caller, a send stuck on full buffers as well as a receive with
// nothing to read, is ended by a close of its socket and by its time-out.
TEST_F(Engine, BlockedCallerIsEndedByCloseAndTimeOut) {
    struct Case {
        const char* what;
        bool send;      // a send stuck on full buffers, or a receive with nothing to read
        bool time_out;  // ended by SO_SNDTIMEO/SO_RCVTIMEO rather than a close
        int expected;
    };
    const Case cases[] = {
        {"send, closed", true, false, -WSAEINTR},
        {"send, timed out", true, true, -WSAETIMEDOUT},
        {"receive, closed", false, false, -WSAEINTR},
    };
    // 16 MiB is more than the buffers hold, so a send case blocks.
    std::vector<char> big(16u << 20, 'x');
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto [c, a] = pair();
        const std::uint32_t ms = 100;
        if (k.time_out) {
            // The time-out is set before the call starts.
            ASSERT_EQ(setsockopt(c, WS_SOL_SOCKET, k.send ? WS_SO_SNDTIMEO : WS_SO_RCVTIMEO, &ms, 4), 0);
        }
        // The expected results are negative, so 1 means the call has not returned yet.
        std::atomic<int> result{1};
        const auto t0 = std::chrono::steady_clock::now();
        std::thread caller([&, c = c] {
            char small[8];
            result = k.send ? send_all(c, big.data(), static_cast<std::uint32_t>(big.size()))
                            : recv_some(c, small, sizeof small);
        });
        const auto until = t0 + 10s;
        // Waits until the call is queued or has already returned, for at most 10 s.
        while (pending_operation_count(c) == 0 && result == 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        // Close cases must see the call waiting before closing; time-out cases only wait for it to
        // end.
        if (!k.time_out) {
            ASSERT_EQ(pending_operation_count(c), 1u) << "the call never had to wait";
            closesocket(c);
        }
        while (result == 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        const int got = result.load();
        // Still 1 after 10 s. The peer is closed before joining, so the failure is reported after
        // the thread has ended.
        if (got == 1) {
            closesocket(a); // frees a send still stuck, so the thread can be joined
            caller.join();
            FAIL() << "the blocked call was not ended within 10 s";
        }
        caller.join();
        EXPECT_EQ(got, k.expected);
        if (k.time_out) {
            // A timed-out call ends no sooner than about the 100 ms set.
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
        }
        // Nothing stays queued on the socket once the blocked call has ended.
        EXPECT_EQ(pending_operation_count(c), 0u);
    }
}

// An overlapped send issued while a blocking send waits queues behind it
// and is carried out once the blocking one is done, in order.
TEST_F(Engine, OverlappedSendQueuedBehindABlockedSendFollowsIt) {
    auto [c, a] = pair();
    // The blocking send carries 8 MiB of 'a' and the queued overlapped one 1 MiB of 'b', so any
    // interleaving shows in the bytes.
    std::vector<char> first(8u << 20, 'a'), second(1u << 20, 'b');
    std::atomic<int> sent{1};
    std::thread sender([&, c = c] { sent = send_all(c, first.data(), static_cast<std::uint32_t>(first.size())); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pending_operation_count(c) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // The overlapped send is issued only once the blocking one waits, so it really is queued
    // behind it.
    ASSERT_EQ(pending_operation_count(c), 1u) << "the blocking send never had to wait";
    OVERLAPPED sov{};
    WSABUF sb{static_cast<std::uint32_t>(second.size()), second.data()};
    std::uint32_t n = 0;
    // The stream ahead is full, so the overlapped send pends instead of finishing at once.
    ASSERT_EQ(WSASend(c, &sb, 1, &n, 0, &sov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    // The peer reads everything: all of the first buffer, then the second.
    std::vector<char> sink(1 << 20);
    std::size_t got = 0, a_bytes = 0, misplaced = 0;
    while (got < first.size() + second.size()) {
        const int r = recv_some(a, sink.data(), static_cast<std::uint32_t>(sink.size()));
        ASSERT_GT(r, 0) << "stream ended after " << got;
        for (int i = 0; i < r; ++i) {
            // Bytes before first.size() must be 'a' and later ones 'b'. misplaced counts
            // mismatches and a_bytes counts every 'a'.
            const char want = got + i < first.size() ? 'a' : 'b';
            if (sink[i] != want) ++misplaced;
            if (sink[i] == 'a') ++a_bytes;
        }
        got += static_cast<std::size_t>(r);
    }
    // Joined after draining, since the blocking send returns only once its 8 MiB were taken.
    sender.join();
    EXPECT_EQ(sent.load(), static_cast<int>(first.size()));
    EXPECT_EQ(misplaced, 0u) << "the queued send overtook the blocked one";
    EXPECT_EQ(a_bytes, first.size());
    // The queued send's completion follows, with its full 1 MiB.
    Done d = next();
    ASSERT_FALSE(d.timed_out) << "the send queued behind never completed";
    EXPECT_EQ(d.ov, &sov);
    EXPECT_EQ(d.bytes, second.size());
}

// Both ends of one connection send and receive at once, as a
// send-and-receive test does: blocking sends on their own threads, receive
// loops re-issued from a port thread. Every byte arrives, in order.
TEST_F(Engine, BothDirectionsOfOneConnectionUnderLoad) {
    auto [c, a] = pair();
    // 48 MiB each way, sent in 1 MiB chunks.
    constexpr std::size_t kTotal = 48u << 20;
    constexpr std::uint32_t kChunk = 1u << 20;
    // 251 does not divide 1 MiB, so the pattern shifts from chunk to chunk and a repeated or
    // dropped chunk fails the check.
    auto pattern = [](std::size_t i) { return static_cast<char>(i % 251); };
    struct Side {
        SOCKET s;
        OVERLAPPED ov{};
        std::vector<char> buf = std::vector<char>(64 * 1024);
        std::size_t received = 0, wrong = 0;
        bool ended = false;
    } sides[2] = {{c}, {a}};
    // The record is cleared before each reuse, after its last completion was taken.
    auto post = [](Side& sd) {
        sd.ov = OVERLAPPED{};
        WSABUF b{static_cast<std::uint32_t>(sd.buf.size()), sd.buf.data()};
        std::uint32_t n = 0, flags = 0;
        const int r = WSARecv(sd.s, &b, 1, &n, &flags, &sd.ov, nullptr);
        return r == 0 || WSAGetLastError() == WSA_IO_PENDING;
    };
    for (Side& sd : sides) ASSERT_TRUE(post(sd));
    std::atomic<bool> stalled{false};
    // Both closes run on the port thread. Senders blocked on full buffers then fail and return, so
    // the joins below finish.
    auto stall = [&] {
        // A lost completion, an error or an early end: closing frees the
        // senders, so the test ends with a message instead of hanging.
        stalled = true;
        closesocket(c);
        closesocket(a);
    };
    std::thread port_thread([&] {
        // Only this thread reads completions and re-posts receives, for both ends, until each has
        // received kTotal.
        while (!(sides[0].received == kTotal && sides[1].received == kTotal)) {
            Done d = next();
            // A time-out, a failed operation or 0 bytes (the peer closed) all count as a stall.
            if (d.timed_out || !d.ok || d.bytes == 0) {
                stall();
                return;
            }
            // The side is found from the completion's OVERLAPPED address.
            Side& sd = d.ov == &sides[0].ov ? sides[0] : sides[1];
            for (std::uint32_t i = 0; i < d.bytes; ++i)
                if (sd.buf[i] != pattern(sd.received + i)) ++sd.wrong;
            sd.received += d.bytes;
            // No receive is posted after the last byte, so none is left queued when the loop ends.
            if (sd.received < kTotal && !post(sd)) {
                stall();
                return;
            }
        }
    });
    // Fills each chunk from the running offset and sends it blocking. A short or failed send, such
    // as after a stall's close, ends with false.
    auto send_side = [&](SOCKET s) {
        std::vector<char> chunk(kChunk);
        for (std::size_t off = 0; off < kTotal; off += kChunk) {
            for (std::uint32_t i = 0; i < kChunk; ++i) chunk[i] = pattern(off + i);
            if (send_all(s, chunk.data(), kChunk) != static_cast<int>(kChunk)) return false;
        }
        return true;
    };
    bool sent_c = false, sent_a = false;
    // c = c and a = a copy the structured bindings, which a lambda cannot capture directly.
    std::thread sender_c([&, c = c] { sent_c = send_side(c); });
    std::thread sender_a([&, a = a] { sent_a = send_side(a); });
    sender_c.join();
    sender_a.join();
    // The port thread is joined last. If it stalled, its closes have already let both senders
    // return.
    port_thread.join();
    EXPECT_TRUE(sent_c && sent_a);
    EXPECT_FALSE(stalled.load()) << "received " << sides[0].received << " and " << sides[1].received;
    for (const Side& sd : sides) {
        EXPECT_EQ(sd.received, kTotal);
        EXPECT_EQ(sd.wrong, 0u);
    }
}

} // namespace

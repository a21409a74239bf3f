// The front end without sockets: a fake backend replays a table of event orders, one list of
// events a turn, and writes down every verb the front end asks of it. Each row names an order a
// real backend can produce and the calls it must lead to.
#include "http/io/front_end.hpp"
#include "http/reply.hpp"
#include "support/echo.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace {

// The system's own codes for a client gone before its accept, for running out of descriptors,
// and for a listener that broke.
#ifdef _WIN32
constexpr long clientGone = WSAECONNABORTED, outOfDescriptors = WSAEMFILE, broken = WSAENOTSOCK;
#else
constexpr long clientGone = ECONNABORTED, outOfDescriptors = EMFILE, broken = EBADF;
#endif

using namespace std::chrono_literals;
using http::io::Deadline;
using http::io::Events;
using testing_support::bodies;
using testing_support::echoRouter;
using testing_support::get;

struct FakeSocket {
    int id = 0;
};

enum class Kind { Accept, AcceptFail, Recv, End, Reset, Sent, Release, Later, Mark };

// One event of a turn. Recv carries bytes; Sent carries how many went (-1: all that is being
// sent); AcceptFail an errno; Later advances the clock by `n` milliseconds; Mark writes "mark"
// down, to show what happened before it.
struct Step {
    Step(Kind k, int socket = 1, std::string b = {}, long count = -1)
        : kind(k), id(socket), bytes(std::move(b)), n(count) {}
    Kind kind;
    int id;
    std::string bytes;
    long n;
};

class FakeBackend;
struct Script {
    std::vector<std::vector<Step>> turns;
    std::vector<std::string> log;
    Deadline now{std::chrono::seconds(1000)};
    bool releaseOnClose = true; // as epoll does; io_uring and Asio release later
    bool logAccepts = false;    // only the rows about accepting list accept on and off
    std::uint64_t budget = 0;   // the memory budget
};
Script* script = nullptr; // the row being played

class FakeBackend {
  public:
    using Socket = FakeSocket;
    using Accepted = int;
    static constexpr http::io::EngineKind kind = http::io::EngineKind::Epoll;
    static constexpr bool probesPeers = false;
    static void drop(int) {}

    FakeBackend(Events<FakeBackend>& events, std::span<char>) : events_(events) {}
    bool ready() const { return true; }
    platform::Error open() { return {}; }
    void wake() {}
    platform::Error listen(http::io::Listener&) { return {}; }

    platform::Error runTurn(Deadline deadline) {
        if (turn_ == script->turns.size()) return "played";
        log("wait " + describe(deadline));
        for (const Step& step : script->turns[turn_++])
            play(step);
        return {};
    }

    void accept(bool on) {
        if (script->logAccepts) log(on ? "accept on" : "accept off");
    }
    void start(Socket& s, int id) {
        s.id = id;
        sockets_[id] = &s;
        log("start " + std::to_string(id));
    }
    void receive(Socket& s, bool on) { log(name(s, "receive") + (on ? " on" : " off")); }
    void send(Socket& s, std::string_view bytes) {
        sending_[s.id] = bytes.size();
        log(name(s, "send") + " " + (bytes.size() > 4'000 ? "(large)" : bodies(bytes)));
    }
    std::ptrdiff_t readNow(Socket& s, std::span<char>) {
        log(name(s, "readNow"));
        return -1;
    }
    void shutdownWrite(Socket& s) { log(name(s, "shutdownWrite")); }
    http::io::Peer probe(Socket&) { return http::io::Peer::Present; }
    void close(Socket& s) {
        log(name(s, "close"));
        if (script->releaseOnClose) events_.released(s);
    }
    void reset(Socket& s) {
        log(name(s, "reset"));
        events_.released(s);
    }
    void tearDown() {}
    void abandon(Socket&) {}

  private:
    static void log(std::string line) { script->log.push_back(std::move(line)); }
    static std::string name(const Socket& s, const char* verb) {
        return verb + std::string(" ") + std::to_string(s.id);
    }
    std::string describe(Deadline deadline) const {
        if (deadline == http::io::noDeadline) return "none";
        if (deadline <= script->now) return "now";
        return "+" + std::to_string((deadline - script->now) / 1ms) + "ms";
    }
    void play(const Step& step) {
        switch (step.kind) {
        case Kind::Accept:
            return events_.accepted(int{step.id});
        case Kind::AcceptFail:
            return events_.acceptFailed({static_cast<int>(step.n), std::system_category()});
        case Kind::Recv:
            return events_.received(*sockets_.at(step.id), step.bytes);
        case Kind::End:
            return events_.ended(*sockets_.at(step.id));
        case Kind::Reset:
            return events_.failed(*sockets_.at(step.id));
        case Kind::Sent:
            return events_.sent(*sockets_.at(step.id),
                                step.n < 0 ? sending_[step.id] : std::size_t(step.n));
        case Kind::Release:
            return events_.released(*sockets_.at(step.id));
        case Kind::Later:
            script->now += std::chrono::milliseconds(step.n);
            return;
        case Kind::Mark:
            return log("mark");
        }
    }

    Events<FakeBackend>& events_;
    std::size_t turn_ = 0;
    std::map<int, Socket*> sockets_;
    std::map<int, std::size_t> sending_;
};

std::vector<std::string> play(Script& row) {
    script = &row;
    http::io::EngineSetup setup{echoRouter(),
                                1,
                                {},
                                [&row] { return row.now; },
                                row.budget,
                                [&row](std::string_view line) {
                                    row.log.push_back("log " + std::string(line)); }};
    http::io::FrontEnd<FakeBackend> engine(setup);
    http::io::AcceptDecider accepts(
        "[::]:8080",
        [&row](std::string_view line) { row.log.push_back("log " + std::string(line)); },
        [&row] { return row.now; });
    static_cast<void>(engine.serve(http::io::Listener(), accepts));
    script = nullptr;
    return row.log;
}

const Step accept1{Kind::Accept, 1};
Step recv(std::string bytes, int id = 1) { return {Kind::Recv, id, std::move(bytes)}; }
Step sentAll(int id = 1) { return {Kind::Sent, id}; }
Step sent(long n, int id = 1) { return {Kind::Sent, id, "", n}; }
Step later(long ms) { return {Kind::Later, 0, "", ms}; }

struct Row {
    const char* name;
    std::vector<std::vector<Step>> turns;
    std::vector<std::string> want;
    bool releaseOnClose = true;
    bool logAccepts = false;
    std::uint64_t budget = 0;
};

// clang-format off
const std::string tooLarge = "GET /" + std::string(http::maxHeadBytes + 10, 'a');
const std::string reply431 = "send 1 431 Request Header Fields Too Large|";
// A request for a reply of 900,000 bytes: five make more than a turn's share of work.
std::string big(char c) { return get("/" + std::string(900'000, c)); }
// One of 750 KB whose reply, a 301 to a path of ampersands, is more than a turn's work.
const std::string costly = get("//" + std::string(750'000, '&'));
// One whose reply is just over 1 MiB.
const std::string huge = get("/" + std::string(1'050'000, 'h'));

const std::vector<Row> rows = {
    {"bytes arriving during a send are answered once it has gone, at the start of the next turn",
     {{accept1, recv(get("/a"))}, {recv(get("/b")), sentAll()}, {sentAll()}},
     {"wait none", "start 1", "send 1 /a|", "wait none", "send 1 /b|", "wait none"}},
    {"a send that went in part is sent on from where it stopped",
     {{accept1, recv(get("/a"))}, {sent(10)}, {sentAll()}},
     {"wait none", "start 1", "send 1 /a|", "wait none", "send 1 /a|", "wait none"}},
    {"replies to a pipeline leave in one send",
     {{accept1, recv(get("/a") + get("/b"))}, {sentAll()}},
     {"wait none", "start 1", "send 1 /a|/b|", "wait none"}},
    {"Connection: close drains what has arrived, then closes",
     {{accept1, recv(get("/a", "Connection: close\r\n"))}, {sentAll()}},
     {"wait none", "start 1", "send 1 /a|", "wait none", "readNow 1", "close 1"}},
    {"the end of the stream closes without a drain",
     {{accept1, {Kind::End}}},
     {"wait none", "start 1", "close 1"}},
    {"an end and a reset in one turn close once",
     {{accept1, {Kind::End}, {Kind::Reset}}},
     {"wait none", "start 1", "close 1"}},
    {"events after the release in the same turn are ignored",
     {{accept1, {Kind::Reset}, recv(get("/a")), {Kind::End}}, {}},
     {"wait none", "start 1", "close 1", "wait none"}},
    {"a backend that releases later is heard once",
     {{accept1, {Kind::Reset}, recv(get("/a"))}, {{Kind::Release}, {Kind::Release}}},
     {"wait none", "start 1", "close 1", "wait none"}, false},
    // One read of more than the budget: receiving pauses for a turn.
    {"a head too large lingers; a failure while lingering closes without a drain",
     {{accept1, recv(tooLarge)}, {sentAll()}, {{Kind::Reset}}},
     {"wait none", "start 1", reply431, "receive 1 off", "receive 1 on", "wait none",
      "shutdownWrite 1", "wait +500ms", "close 1"}},
    {"a linger ends at its deadline, with a drain",
     {{accept1, recv(tooLarge)}, {sentAll()}, {later(499)}, {later(1)}},
     {"wait none", "start 1", reply431, "receive 1 off", "receive 1 on", "wait none",
      "shutdownWrite 1", "wait +500ms", "wait +1ms", "readNow 1", "close 1"}},
    {"the end of the stream while lingering closes at once",
     {{accept1, recv(tooLarge)}, {sentAll()}, {{Kind::End}}},
     {"wait none", "start 1", reply431, "receive 1 off", "receive 1 on", "wait none",
      "shutdownWrite 1", "wait +500ms", "close 1"}},
    {"input past the bound while a send waits turns receiving off until it has gone",
     {{accept1, recv(get("/a")), recv(std::string(http::keptInputBound, 'x'))}, {sentAll()}},
     // Input that large is kept in a grown buffer: the thread gives it back a second later.
     {"wait none", "start 1", "send 1 /a|", "receive 1 off", "wait +1000ms", "receive 1 on",
      reply431}},
    {"a connection that reads its budget in one turn reads on in the next",
     {{accept1, recv(get("/a")), recv(std::string(http::io::readBudget, 'x'))}, {}},
     {"wait none", "start 1", "send 1 /a|", "receive 1 off", "receive 1 on", "wait +1000ms"}},
    {"a connection that has not read is still read again next turn when the loop's budget is spent",
     {{accept1, {Kind::Accept, 2}, recv(get("/a"), 2)},
      {recv(std::string(http::io::turnReadBudget, 'x'), 1), sentAll(2)}, {}},
     {"wait none", "start 1", "start 2", "send 2 /a|", "wait none", reply431, "receive 1 off",
      "receive 2 off", "receive 1 on", "receive 2 on", "wait none"}},
    {"a close while a read is carried ends the carried work",
     {{accept1, recv(get("/a")), recv(std::string(http::io::readBudget, 'x')), {Kind::Reset}},
      {}},
     {"wait none", "start 1", "send 1 /a|", "receive 1 off", "close 1", "wait +1000ms"}},
    {"a turn that has made its share of replies leaves all but short requests for the next one",
     {{accept1, {Kind::Accept, 2}, {Kind::Accept, 3}, {Kind::Accept, 4}, {Kind::Accept, 5},
       {Kind::Accept, 6}, recv(big('a'), 1), recv(big('b'), 2), recv(big('c'), 3),
       {Kind::Accept, 7}, recv(big('d'), 4), recv(big('e'), 5), recv(get("/y"), 6),
       recv(get("/" + std::string(5000, 'x')), 7), {Kind::Mark}},
      {}},
     // Past the loop's read budget for the turn too: receiving pauses until the next.
     {"wait none", "start 1", "start 2", "start 3", "start 4", "start 5", "start 6",
      "send 1 (large)", "send 2 (large)", "send 3 (large)", "start 7", "send 4 (large)",
      "send 5 (large)", "receive 5 off", "send 6 /y|", "receive 6 off", "receive 7 off", "mark",
      "receive 5 on", "receive 6 on", "send 7 (large)", "receive 7 on", "wait +1000ms"}},
    {"while requests wait for a turn's work, a large one still arriving is read no further until they are done",
     {{accept1, {Kind::Accept, 2}, {Kind::Accept, 3}, {Kind::Accept, 4}, {Kind::Accept, 5},
       recv(costly, 1), recv(costly, 2), recv(costly, 3), recv("GET /" + std::string(5000, 'x'), 4),
       recv(get("/y"), 5)},
      {}, {}, {}},
     // The start of the fourth request, held in the first turn, waits its turn too.
     {"wait none", "start 1", "start 2", "start 3", "start 4", "start 5", "send 1 (large)",
      "receive 2 off", "receive 3 off", "receive 4 off", "send 5 /y|", "send 2 (large)",
      "receive 2 on", "wait now", "send 3 (large)", "receive 3 on", "wait now", "receive 4 on",
      "wait +1000ms"}},
    {"past the memory budget the connection that holds the most is reset, and that is logged",
     {{accept1, {Kind::Accept, 2}, recv(huge, 1), recv(get("/x"), 2)}, {}},
     // The huge request is also more than a connection may read in a turn: receive 1 off.
     {"wait none", "start 1", "start 2", "send 1 (large)", "receive 1 off", "send 2 /x|",
      "reset 1", "log memory budget of 1 MiB exceeded: reset the 1 connection(s) holding the most, 1 MiB",
      "wait +1000ms"}, true, false, 1 << 20},
    {"what the thread keeps of a large reply counts against the budget, until it is given back",
     {{accept1, {Kind::Accept, 2}, recv(huge, 1), recv("GET /" + std::string(100'000, 'p'), 2)},
      {}},
     // The connections alone hold less than the high-water mark; with the writer's and the
     // router's buffers that made the reply, more. Those go back at once, and the total is
     // under the mark again by the next turn.
     {"wait none", "start 1", "start 2", "send 1 (large)", "receive 1 off", "receive 2 off",
      "wait +1000ms", "receive 1 on", "receive 2 on"}, true, false, 2 << 20},
    {"past the high-water mark the connections that hold the most are read no further",
     {{accept1, {Kind::Accept, 2}, recv(huge, 1), recv(get("/x"), 2)}, {sentAll(1)}},
     // Its spent read budget is renewed next turn, but it is read again only once sent.
     {"wait none", "start 1", "start 2", "send 1 (large)", "receive 1 off", "send 2 /x|",
      "wait +1000ms", "receive 1 on"}, true, false, (5 << 20) / 4},
    {"running out of descriptors pauses accepting, logged once",
     {{{Kind::AcceptFail, 0, "", outOfDescriptors}, {Kind::AcceptFail, 0, "", outOfDescriptors}}, {later(10)}},
     {"accept on", "wait none",
      "log accept tcp [::]:8080: accept: Too many open files; retrying", "accept off",
      "accept off", "wait +10ms", "accept on"}, true, true},
    {"a client gone before its accept is passed over",
     {{{Kind::AcceptFail, 0, "", clientGone}, accept1}},
     {"accept on", "wait none", "start 1", "accept off", "accept on"}, true, true},
    {"a failure that is not the client's or the system's stops accepting",
     {{{Kind::AcceptFail, 0, "", broken}}, {}},
     {"accept on", "wait none", "accept off"}, true, true},
    {"a turn accepts its share, the rest the next turn",
     {{accept1, {Kind::Accept, 2}}, {}},
     {"accept on", "wait none", "start 1", "accept off", "start 2", "accept on", "wait none"},
     true, true},
    {"a turn that has read its share accepts all it may, however few its events",
     {{accept1}, {recv(std::string(http::io::turnReadBudget, 'x')), {Kind::Accept, 2},
       {Kind::Accept, 3}}, {}},
     {"accept on", "wait none", "start 1", "accept off", "accept on", "wait none", reply431,
      "receive 1 off", "start 2", "start 3", "receive 1 on", "wait none"},
     true, true},
};
// clang-format on

TEST(FrontEnd, CarriesOutEachEventOrder) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Script s;
        s.turns = row.turns;
        s.releaseOnClose = row.releaseOnClose;
        s.logAccepts = row.logAccepts;
        s.budget = row.budget;
        EXPECT_EQ(play(s), row.want);
    }
}

// The loops that wait for the accepting loop's gate pass it wherever its opening falls against
// their wait: before it, as it begins, while it sleeps. A wait that can miss the opening hangs
// here, which ctest's time-out turns into a failure (std::latch under Wine did within a few
// hundred rounds).
TEST(Gate, LetsItsWaiterThroughWhereverTheOpeningFalls) {
    for (int round = 0; round < 2'000; ++round) {
        http::io::Gate gate;
        std::atomic<bool> waiting{false};
        std::thread waiter([&] {
            waiting.store(true);
            gate.wait();
        });
        while (!waiting.load())
            std::this_thread::yield();
        std::atomic<int> spun{0}; // a delay that grows and wraps with the round
        while (spun.fetch_add(1, std::memory_order_relaxed) < round * 37 % 20'000) {
        }
        gate.open();
        waiter.join();
    }
}

} // namespace

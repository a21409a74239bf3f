/*
 * Drives a small coroutine through two waits on an Asio timer, checking what it records and when
 * its frame is destroyed. Each awaitIo call hands the timer a ResumeTask, and the coroutine stays
 * suspended until the io_context runs that handler. Results come back through references to the
 * test's own locals, so those must outlive the frame.
 */
#include "http/detached_task.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

// Sets a flag when the task's frame is destroyed, however the task ends.
struct FrameGone {
    bool& gone;
    ~FrameGone() { gone = true; }
};

// Waits on `timer` twice, recording each result, unless the first wait fails.
http::DetachedTask waitTwice(asio::steady_timer& timer, std::optional<std::error_code>& first,
                             std::optional<std::error_code>& second, bool& gone) {
    // Living in the coroutine frame, the guard reports a finished body as well as a frame
    // destroyed while suspended.
    FrameGone guard{gone};
    const http::IoResult a =
        co_await http::awaitIo([&](http::ResumeTask done) { timer.async_wait(std::move(done)); });
    first = a.error;
    if (a.error) co_return;
    timer.expires_after(0ms);
    const http::IoResult b =
        co_await http::awaitIo([&](http::ResumeTask done) { timer.async_wait(std::move(done)); });
    second = b.error;
}

TEST(DetachedTask, RunsToItsFirstWaitThenResumesWithEachResult) {
    asio::io_context context;
    asio::steady_timer timer(context, 0ms);
    std::optional<std::error_code> first, second;
    bool gone = false;
    waitTwice(timer, first, second, gone);
    EXPECT_FALSE(first.has_value()) << "an operation never completes inside its initiation";
    context.run();
    EXPECT_EQ(first, std::error_code());
    EXPECT_EQ(second, std::error_code());
    EXPECT_TRUE(gone);
}

TEST(DetachedTask, ACancelledWaitResumesWithTheError) {
    asio::io_context context;
    asio::steady_timer timer(context, 1h);
    std::optional<std::error_code> first, second;
    bool gone = false;
    waitTwice(timer, first, second, gone);
    // Cancelling only queues the handler with operation_aborted; run() delivers it.
    timer.cancel();
    context.run();
    EXPECT_EQ(first, asio::error::operation_aborted);
    EXPECT_FALSE(second.has_value());
    EXPECT_TRUE(gone);
}

TEST(DetachedTask, AnEventLoopDestroyedWhileItWaitsFreesIt) {
    bool gone = false;
    std::optional<std::error_code> first, second;
    {
        // The timer goes before the context, which then destroys the handler without running it,
        // so `first` stays empty.
        asio::io_context context;
        asio::steady_timer timer(context, 1h);
        waitTwice(timer, first, second, gone);
        context.run_for(1ms);
        EXPECT_FALSE(gone);
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(first.has_value());
}

} // namespace

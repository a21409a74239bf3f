// What every engine does when accepting fails, decided in one place above them: a client that
// left is passed over in silence; running out of descriptors or memory is logged once per
// episode and accepting resumes after a short pause; anything else stops the server, whose
// serve() then returns the text. The kinds of failure come from classifyAcceptFailure().
//
// An episode of exhaustion ends once accepting has gone `episodeGap` without running out. A
// descriptor that comes free in the middle of one lets an accept through without ending it:
// under Wine the Wine server's own files share the limit and come and go.
#pragma once

#include "http/io/accept_policy.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace http::io {

enum class AfterAcceptFailure { Retry, RetryAfterPause, Stop };

// Where log lines go; the logger's println by default, a recorder in tests.
using LogSink = std::function<void(std::string_view)>;
// What tells episodes apart: the steady clock, or a test's own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class AcceptDecider {
  public:
    // Short: after a pause only as many connections come in as descriptors came free in it,
    // so a queue of connections that clients reset while it was full drains at some tens per
    // pause (50 ms held a 64-descriptor program back for 4-5 s after such a flood). A failed
    // accept every 10 ms costs next to nothing for as long as the exhaustion lasts.
    static constexpr std::chrono::milliseconds pause{10};
    static constexpr std::chrono::seconds episodeGap{1};

    // `listener` names the listening socket in messages, e.g. "[::]:8080".
    AcceptDecider(std::string listener, LogSink log, SteadyNow now = {});

    void accepted();
    AfterAcceptFailure failed(const std::error_code& ec);

    // Empty until a failure stopped the server.
    const platform::Error& failure() const { return failure_; }

  private:
    std::string listener_;
    LogSink log_;
    SteadyNow now_;
    bool exhausted_ = false;
    std::chrono::steady_clock::time_point lastExhausted_;
    platform::Error failure_;
};

} // namespace http::io

// What every engine does when accepting fails, decided in one place above them: a client that
// left is passed over in silence; running out of descriptors or memory is logged once per
// episode and accepting resumes after a short pause; anything else stops the server, whose
// serve() then returns the text. The kinds of failure come from classifyAcceptFailure().
#pragma once

#include "http/accept_policy.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace http::io {

enum class AfterAcceptFailure { Retry, RetryAfterPause, Stop };

// Where log lines go; the logger's println by default, a recorder in tests.
using LogSink = std::function<void(std::string_view)>;

class AcceptDecider {
  public:
    static constexpr std::chrono::milliseconds pause{50};

    // `listener` names the listening socket in messages, e.g. "[::]:8080".
    AcceptDecider(std::string listener, LogSink log);

    void accepted() { exhausted_ = false; }
    AfterAcceptFailure failed(const std::error_code& ec);

    // "" until a failure stopped the server.
    const std::string& failure() const { return failure_; }

  private:
    std::string listener_;
    LogSink log_;
    bool exhausted_ = false;
    std::string failure_;
};

} // namespace http::io

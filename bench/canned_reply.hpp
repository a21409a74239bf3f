// What the two raw canned-reply servers share: the reply they replay, read from a file, its
// closing form, how a request asks to close, and the open-file limit they need for thousands of
// idle connections. Free of the project's libraries, like the servers themselves.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/resource.h>

namespace canned {

constexpr std::string_view headEnd = "\r\n\r\n";

// The canned reply with "Connection: close" as its last field, where the real server puts it.
inline std::string closingVariant(const std::string& reply) {
    const std::size_t end = reply.find(headEnd);
    if (end == std::string::npos) return reply;
    std::string closing = reply;
    closing.insert(end + 2, "Connection: close\r\n");
    return closing;
}

inline bool asksToClose(std::string_view head) {
    return head.find("Connection: close") != std::string_view::npos ||
           head.find("connection: close") != std::string_view::npos;
}

// `program PORT REPLY_FILE`: the reply's bytes, or "" after saying what is wrong.
inline std::string readReply(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT REPLY_FILE\n", argv[0]);
        return {};
    }
    std::ifstream file(argv[2], std::ios::binary);
    std::string reply((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (reply.find(headEnd) == std::string::npos) {
        std::fprintf(stderr, "%s: no HTTP reply in %s\n", argv[0], argv[2]);
        return {};
    }
    return reply;
}

// Thousands of idle connections are part of the measurement: the soft limit goes up to the
// hard one, which is returned.
inline rlim_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

} // namespace canned

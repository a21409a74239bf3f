// The standard streams on POSIX: write(2) until every byte is taken.
#include "platform/console.hpp"

#include <cerrno>
#include <unistd.h>

namespace platform::console {
namespace {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // nowhere to report a broken console
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void writeStdout(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }
void writeStderr(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

} // namespace platform::console

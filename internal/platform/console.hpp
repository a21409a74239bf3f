// The process's standard streams, written without buffering: each call hands its bytes to the
// stream in one write, exactly as given ("\n" stays "\n"), so a line reaches a file or pipe at
// once even though the process never ends normally.
#pragma once

#include <string_view>

namespace platform::console {

void writeStdout(std::string_view bytes);
void writeStderr(std::string_view bytes);

} // namespace platform::console

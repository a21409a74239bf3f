// The standard streams on Windows: UTF-16 to a console, the exact bytes to a file or pipe.
#include "platform/console.hpp"

#include <string>
#include <windows.h>

namespace platform::console {
namespace {

// A console shows text: convert UTF-8 to UTF-16 and let the console draw it. A file or pipe
// gets the exact bytes; WriteFile does no "\n" to "\r\n" translation, unlike the C runtime.
void writeTo(DWORD which, std::string_view bytes) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || bytes.empty()) return;
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const int size = static_cast<int>(bytes.size());
        const int wide = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
        std::wstring text(static_cast<std::size_t>(wide), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, text.data(), wide);
        DWORD written = 0;
        ::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) ||
            written == 0)
            return;
        bytes.remove_prefix(written);
    }
}

} // namespace

void writeStdout(std::string_view bytes) { writeTo(STD_OUTPUT_HANDLE, bytes); }
void writeStderr(std::string_view bytes) { writeTo(STD_ERROR_HANDLE, bytes); }

} // namespace platform::console

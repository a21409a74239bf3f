// Runs a program with some system calls refused, the way a container runtime's seccomp profile
// refuses them, so the tests can see what the program does there:
//
//   seccomp_launcher [--no-io-uring] [--no-io-uring-register] [--io-uring-enter-fails]
//                    [--no-ipv6] [--accept-fails] [--] program [args...]
//
//   --no-io-uring            io_uring_setup fails with EPERM (Docker's and Podman's default
//                            profiles)
//   --no-io-uring-register   io_uring_register fails with EPERM, io_uring_setup still works (a
//                            profile that lists the three io_uring calls apart)
//   --io-uring-enter-fails   io_uring_enter fails with EPERM, setup and register still work (a
//                            ring that can be made but never submits or waits)
//   --no-ipv6                socket(AF_INET6, ...) fails with EAFNOSUPPORT (a system without IPv6)
//   --accept-fails           accept and accept4 fail with EINVAL (a listener that broke)
//
// The filter is inherited across exec and by every thread and child of the program.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

sock_filter statement(unsigned short code, unsigned k) { return BPF_STMT(code, k); }

// Refuses system call `nr` with `error` when its first argument is `firstArg` (any when -1).
void refuse(std::vector<sock_filter>& program, unsigned nr, int error, long firstArg = -1) {
    const unsigned char skip = firstArg < 0 ? 1 : 3;
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, skip));
    if (firstArg >= 0) {
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(firstArg), 0, 1));
    }
    program.push_back(
        statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xffff)));
}

int usage() {
    std::fputs("usage: seccomp_launcher [--no-io-uring] [--no-io-uring-register] "
               "[--io-uring-enter-fails] [--no-ipv6] [--accept-fails] [--] program [args...]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<sock_filter> program;
    // Another architecture's system call numbers mean other calls: refuse to run at all.
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    int first = 1;
    for (; first < argc; ++first) {
        const std::string_view option = argv[first];
        if (option == "--") {
            ++first;
            break;
        }
        if (option == "--no-io-uring") {
            refuse(program, __NR_io_uring_setup, EPERM);
        } else if (option == "--no-io-uring-register") {
            refuse(program, __NR_io_uring_register, EPERM);
        } else if (option == "--io-uring-enter-fails") {
            refuse(program, __NR_io_uring_enter, EPERM);
        } else if (option == "--no-ipv6") {
            refuse(program, __NR_socket, EAFNOSUPPORT, AF_INET6);
        } else if (option == "--accept-fails") {
            refuse(program, __NR_accept, EINVAL);
            refuse(program, __NR_accept4, EINVAL);
        } else if (option.starts_with("--")) {
            return usage();
        } else {
            break;
        }
    }
    if (first >= argc) return usage();
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("seccomp_launcher: prctl");
        return 125;
    }
    ::execvp(argv[first], argv + first);
    std::perror("seccomp_launcher: exec");
    return 127;
}

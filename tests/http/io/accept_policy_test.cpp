/*
 * Checks how a failed accept is sorted into Reset, Exhaustion or Fatal from its error code. One
 * table of system codes, chosen at compile time for Windows or for other systems, feeds two tests:
 * the first expects each row's own class under std::system_category, the last expects Fatal for
 * the same numbers under other categories. The test between them starts from Asio's error names
 * and passes them through systemCode first. The answer thus depends on value and category
 * together.
 */
#include "http/io/accept_policy.hpp"
#include "http/io/asio/system_code.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace {

using http::io::AcceptFailure;

// The codes each system really reports when an accept fails, as every backend hands them to the
// front end: in the system's category, with the system's own values.
struct Case {
    // Goes into the failure message, where the number alone would not tell which row failed.
    const char* name;
    int value;
    // Holds only in the system category; the last test expects Fatal for the same value elsewhere.
    AcceptFailure want;
};

// clang-format off
const Case cases[] = {
#ifdef _WIN32
    {"ERROR_UNEXP_NET_ERR: Wine's reset before accept", ERROR_UNEXP_NET_ERR,       AcceptFailure::Reset},
    {"ERROR_NETNAME_DELETED",                         ERROR_NETNAME_DELETED,     AcceptFailure::Reset},
    {"ERROR_CONNECTION_ABORTED",                      ERROR_CONNECTION_ABORTED,  AcceptFailure::Reset},
    {"WSAECONNRESET",                                 WSAECONNRESET,             AcceptFailure::Reset},
    {"WSAECONNABORTED",                               WSAECONNABORTED,           AcceptFailure::Reset},
    {"WSAEMFILE",                                     WSAEMFILE,                 AcceptFailure::Exhaustion},
    {"WSAENOBUFS",                                    WSAENOBUFS,                AcceptFailure::Exhaustion},
    {"ERROR_TOO_MANY_OPEN_FILES: Wine's exhaustion",  ERROR_TOO_MANY_OPEN_FILES, AcceptFailure::Exhaustion},
    {"ERROR_NOT_ENOUGH_MEMORY",                       ERROR_NOT_ENOUGH_MEMORY,   AcceptFailure::Exhaustion},
    {"ERROR_OUTOFMEMORY",                             ERROR_OUTOFMEMORY,         AcceptFailure::Exhaustion},
    {"ERROR_NO_SYSTEM_RESOURCES",                     ERROR_NO_SYSTEM_RESOURCES, AcceptFailure::Exhaustion},
    {"WSAENOTSOCK",                                   WSAENOTSOCK,               AcceptFailure::Fatal},
    {"WSAEINVAL",                                     WSAEINVAL,                 AcceptFailure::Fatal},
    {"ERROR_ACCESS_DENIED",                           ERROR_ACCESS_DENIED,       AcceptFailure::Fatal},
    {"WSAENETDOWN",                                   WSAENETDOWN,               AcceptFailure::Fatal},
#else
    {"ECONNABORTED", ECONNABORTED, AcceptFailure::Reset},
    {"ECONNRESET",   ECONNRESET,   AcceptFailure::Reset},
    {"EMFILE",       EMFILE,       AcceptFailure::Exhaustion},
    {"ENFILE",       ENFILE,       AcceptFailure::Exhaustion},
    {"ENOBUFS",      ENOBUFS,      AcceptFailure::Exhaustion},
    {"ENOMEM",       ENOMEM,       AcceptFailure::Exhaustion},
    {"EBADF",        EBADF,        AcceptFailure::Fatal},
    {"EINVAL",       EINVAL,       AcceptFailure::Fatal},
    {"ENOTSOCK",     ENOTSOCK,     AcceptFailure::Fatal},
    {"EPERM",        EPERM,        AcceptFailure::Fatal},
#endif
};
// clang-format on

TEST(ClassifyAcceptFailure, NamesEachSystemCodeItsClass) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The braces build a std::error_code from number and category. On a POSIX system, EMFILE
        // in the system category must come out as Exhaustion, and EBADF as Fatal.
        EXPECT_EQ(http::io::classifyAcceptFailure({c.value, std::system_category()}), c.want);
    }
}

// The Asio backend hands its failures over in the system's category.
TEST(ClassifyAcceptFailure, TakesAsiosPortableNamesAsTheSystemsCodes) {
    using http::io::systemCode;
    // Asio's names are the same on each platform, so these checks need no #ifdef as the table
    // does.
    EXPECT_EQ(http::io::classifyAcceptFailure(systemCode(asio::error::connection_reset)),
              AcceptFailure::Reset);
    EXPECT_EQ(http::io::classifyAcceptFailure(systemCode(asio::error::connection_aborted)),
              AcceptFailure::Reset);
    EXPECT_EQ(http::io::classifyAcceptFailure(systemCode(asio::error::no_descriptors)),
              AcceptFailure::Exhaustion);
    EXPECT_EQ(http::io::classifyAcceptFailure(systemCode(asio::error::no_buffer_space)),
              AcceptFailure::Exhaustion);
    EXPECT_EQ(http::io::classifyAcceptFailure(systemCode(asio::error::no_memory)),
              AcceptFailure::Exhaustion);
}

TEST(ClassifyAcceptFailure, ASystemValueInAnotherCategoryIsFatal) {
    // Asio's own misc category, and its system category unmapped, reuse the numbers: they are
    // not the system's codes as the front end hears them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows already marked Fatal expect the same here; the Reset and Exhaustion rows carry the
        // check. ECONNABORTED, for one, is Reset in the system category but must be Fatal here.
        EXPECT_EQ(http::io::classifyAcceptFailure({c.value, asio::error::get_misc_category()}),
                  AcceptFailure::Fatal);
        // A standard library category, so the rule is not tested against Asio's alone.
        EXPECT_EQ(http::io::classifyAcceptFailure({c.value, std::iostream_category()}),
                  AcceptFailure::Fatal);
    }
}

} // namespace

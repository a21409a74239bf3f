#include "http/body_skipper.hpp"

#include <gtest/gtest.h>
#include <string_view>

namespace {

using http::BodySkip;
using Outcome = http::BodySkipper::Outcome;

struct SkipCase {
    const char* name;
    BodySkip kind;
    std::uint64_t limit;
    std::string_view input; // the body, then whatever follows it
    Outcome want;
    std::size_t wantConsumed; // for Done: where the next request starts
};

// clang-format off
const SkipCase skipCases[] = {
    {"length, next request untouched", BodySkip::Length,  5,  "helloGET",                    Outcome::Done,     5},
    {"length, more due",               BodySkip::Length,  5,  "hel",                         Outcome::NeedMore, 3},
    {"chunked, next request untouched", BodySkip::Chunked, 10, "3\r\nabc\r\n0\r\n\r\nGET",  Outcome::Done,     13},
    {"chunked, at the limit",          BodySkip::Chunked, 3,  "3\r\nabc\r\n0\r\n\r\n",       Outcome::Done,     13},
    {"chunked, past the limit",        BodySkip::Chunked, 2,  "3\r\nabc\r\n0\r\n\r\n",       Outcome::TooLong,  0},
    {"chunked, broken size",           BodySkip::Chunked, 10, "zz\r\nabc\r\n0\r\n\r\n",      Outcome::Broken,   0},
    {"chunked, more due",              BodySkip::Chunked, 10, "3\r\nab",                     Outcome::NeedMore, 5},
};
// clang-format on

// Each body is fed whole and cut once at every byte; the outcome and, for a finished body, the
// bytes it used up must not depend on the cut. One skipper serves every feed in turn, as one
// connection's does.
TEST(BodySkipper, EndsEachBodyWhereItEndsWhateverTheCut) {
    http::BodySkipper skipper;
    for (const SkipCase& c : skipCases) {
        SCOPED_TRACE(c.name);
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            SCOPED_TRACE(cut);
            skipper.start(c.kind, c.limit);
            std::size_t consumed = 0;
            Outcome outcome = skipper.skip(c.input.substr(0, cut), consumed);
            if (outcome == Outcome::NeedMore) {
                outcome = skipper.skip(c.input.substr(consumed), consumed);
            }
            EXPECT_EQ(outcome, c.want);
            EXPECT_EQ(skipper.active(), c.want == Outcome::NeedMore);
            if (c.want == Outcome::Done || c.want == Outcome::NeedMore) {
                EXPECT_EQ(consumed, c.wantConsumed);
            }
        }
    }
}

} // namespace

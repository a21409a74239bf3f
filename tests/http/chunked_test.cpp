/*
 * Checks the chunked-body decoder against tables of valid and malformed bodies, and checks that
 * its answer does not depend on how the bytes arrive. Two helpers drive a new decoder, one in
 * pieces of a fixed size and one with a single cut, and both report the last status, the bytes
 * used up and the data bytes counted. The table tests run their cases through these helpers or
 * feed prefixes directly. The last tests call one decoder repeatedly to pin down what it keeps
 * between calls: a final status stays final, and the counts carry on.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

using namespace std::literals;
using http::ChunkedBody;
using Status = ChunkedBody::Status;

struct Fed {
    Status status;
    // Counted from the first byte of the input over all the feeds, so for a finished body it is
    // the offset at which the next request starts.
    std::size_t consumed;
    std::uint64_t decoded;
};

// Feeds `bytes` in pieces of at most `piece` bytes, as they might arrive from a socket, handing
// each call only what the previous ones left over.
Fed feedInPieces(std::string_view bytes, std::size_t piece) {
    ChunkedBody body;
    std::size_t consumed = 0;
    std::size_t arrived = 0;
    Status status = Status::NeedMore;
    // Stops at the first final status or once everything has arrived. Empty input never reaches
    // feed() and reports NeedMore.
    while (status == Status::NeedMore && arrived < bytes.size()) {
        arrived = std::min(bytes.size(), arrived + piece);
        // feed() adds to `consumed` rather than overwriting it, so the one variable is both the
        // running total and the start of the next slice. Bytes a call leaves unused are offered
        // again with the next piece.
        status = body.feed(bytes.substr(consumed, arrived - consumed), consumed);
    }
    return {status, consumed, body.decoded()};
}

// Feeds `bytes` cut once at `cut`.
Fed feedSplit(std::string_view bytes, std::size_t cut) {
    ChunkedBody body;
    std::size_t consumed = 0;
    Status status = body.feed(bytes.substr(0, cut), consumed);
    // Resumes at `consumed`, not at `cut`, so bytes the first call left are not lost. A cut past
    // the body's end finishes in the first call, and the second is skipped.
    if (status == Status::NeedMore) status = body.feed(bytes.substr(consumed), consumed);
    return {status, consumed, body.decoded()};
}

struct ValidCase {
    const char* name;
    // The encoded body alone, so its size is the expected `consumed`. A plain literal would end at
    // its first NUL, which is why the case holding one carries the sv suffix.
    std::string_view body;
    // Data bytes only, without size lines, extensions, line ends or trailers: chunks of 3, 1 and 2
    // bytes give 6.
    std::uint64_t decoded;
};

// clang-format off
const ValidCase validCases[] = {
    {"last chunk only", "0\r\n\r\n", 0},
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 5},
    {"several chunks", "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n0\r\n\r\n", 6},
    {"hex sizes in both cases", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n", 21},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", 5},
    {"sixteen digits", "0000000000000003\r\nabc\r\n0000000000000000\r\n\r\n", 3},
    {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", 4},
    {"data holding any byte", "3\r\n\0\xff\n\r\n0\r\n\r\n"sv, 3},
    {"extension", "5;name=value\r\nhello\r\n0;last\r\n\r\n", 5},
    {"blanks before extension", "5 \t ;a=\"q; x\"\r\nhello\r\n0 ;x\r\n\r\n", 5},
    {"extension with bytes above 0x7f", "1;n=caf\xc3\xa9\r\nx\r\n0\r\n\r\n", 1},
    {"trailers", "2\r\nab\r\n0\r\nX-Sum: 1\r\nEmpty:\r\nT:\tv a\r\n\r\n", 2},
};
// clang-format on

TEST(ChunkedBody, ReadsEachValidBodyToItsEnd) {
    for (const ValidCase& c : validCases) {
        SCOPED_TRACE(c.name);
        // The start of another request follows the body, so a decoder that reads too far shows up
        // as a `consumed` larger than the body.
        const std::string bytes = std::string(c.body) + "GET / HTTP/1.1\r\n";
        const Fed fed = feedInPieces(bytes, bytes.size());
        EXPECT_EQ(fed.status, Status::Done);
        EXPECT_EQ(fed.consumed, c.body.size());
        EXPECT_EQ(fed.decoded, c.decoded);
    }
}

TEST(ChunkedBody, GivesTheSameResultHoweverTheBodyIsSplit) {
    for (const ValidCase& c : validCases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = std::string(c.body) + "GET";
        // Both ends are included: a cut at 0 makes the first feed empty, and one at or beyond the
        // body's end lets the first feed finish alone.
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            const Fed fed = feedSplit(bytes, cut);
            ASSERT_EQ(fed.status, Status::Done) << "cut at " << cut;
            ASSERT_EQ(fed.consumed, c.body.size()) << "cut at " << cut;
            ASSERT_EQ(fed.decoded, c.decoded) << "cut at " << cut;
        }
        // One byte per feed breaks every line end, size and trailer at once, which a single cut
        // cannot do.
        const Fed trickled = feedInPieces(bytes, 1);
        EXPECT_EQ(trickled.status, Status::Done);
        EXPECT_EQ(trickled.consumed, c.body.size());
        EXPECT_EQ(trickled.decoded, c.decoded);
    }
}

TEST(ChunkedBody, NeedsMoreOnEveryPrefixOfAValidBody) {
    for (const ValidCase& c : validCases) {
        SCOPED_TRACE(c.name);
        // Starts with the empty prefix and stops one byte short of the whole body, where the
        // answer would be Done.
        for (std::size_t size = 0; size < c.body.size(); ++size) {
            ChunkedBody body;
            std::size_t consumed = 0;
            ASSERT_EQ(body.feed(c.body.substr(0, size), consumed), Status::NeedMore);
            // An unfinished valid body is used up entirely, so the caller has no tail to keep
            // between feeds.
            ASSERT_EQ(consumed, size);
        }
    }
}

struct MalformedCase {
    const char* name;
    // An owning string, unlike the view in ValidCase, because two of the bodies are put together
    // at run time.
    std::string body;
};

// The size line is 2 + 4095 = 4097 bytes before its CRLF, one more than the longest accepted
// below. Both strings must stay above the table that copies them, since globals in one file are
// initialised in order.
const std::string longExtension = "1;" + std::string(4095, 'e') + "\r\nx\r\n0\r\n\r\n";
// The trailer line with its CRLF is 3 + 16380 + 2 = 16385 bytes, again one too many.
const std::string longTrailer = "0\r\nX: " + std::string(16384 - 4, 't') + "\r\n\r\n";

// clang-format off
const MalformedCase malformedCases[] = {
    {"no size", "\r\n0\r\n\r\n"},
    {"not hex", "g\r\nx\r\n0\r\n\r\n"},
    {"hex prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
    {"negative size", "-5\r\nhello\r\n0\r\n\r\n"},
    {"seventeen digits", "00000000000000005\r\nhello\r\n0\r\n\r\n"},
    {"size past 2^64", "10000000000000000\r\n"},
    {"blank after size without extension", "5 \r\nhello\r\n0\r\n\r\n"},
    {"blank inside size", "1 0\r\n"},
    {"control byte in extension", "5;\x01\r\nhello\r\n0\r\n\r\n"},
    {"bare LF after size", "5\nhello\r\n0\r\n\r\n"},
    {"bare CR after size", "5\rhello\r\n0\r\n\r\n"},
    {"bare LF after extension", "5;a\nhello\r\n0\r\n\r\n"},
    {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n"},
    {"bare LF after data", "5\r\nhello\n0\r\n\r\n"},
    {"CR without LF after data", "5\r\nhello\rx0\r\n\r\n"},
    {"bare LF ends the body", "0\r\n\n"},
    {"CR without LF ends the body", "0\r\n\rx"},
    {"bare LF in trailer", "0\r\nX: a\n\r\n"},
    {"trailer without colon", "0\r\nnocolon\r\n\r\n"},
    {"trailer with empty name", "0\r\n: a\r\n\r\n"},
    {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n"},
    {"control byte in trailer", "0\r\nX: a\x7f\r\n\r\n"},
    {"size line over the limit", longExtension},
    {"trailer section over the limit", longTrailer},
};
// clang-format on

TEST(ChunkedBody, RejectsMalformedFramingHoweverItArrives) {
    for (const MalformedCase& c : malformedCases) {
        SCOPED_TRACE(c.name);
        const Fed whole = feedInPieces(c.body, c.body.size());
        EXPECT_EQ(whole.status, Status::Malformed);
        // The fault is never counted as used, even when it is the last byte, as in "0\r\n\rx".
        EXPECT_LT(whole.consumed, c.body.size());
        const Fed trickled = feedInPieces(c.body, 1);
        EXPECT_EQ(trickled.status, Status::Malformed);
        // The offset at which decoding stops must be the same for both ways of arriving, not just
        // the status.
        EXPECT_EQ(trickled.consumed, whole.consumed);
    }
}

// The bounds themselves are allowed: the largest size line and trailer section still pass.
TEST(ChunkedBody, AcceptsLinesUpToTheLimits) {
    // 2 + 4094 = 4096 bytes before the CRLF.
    const std::string sizeLine = "1;" + std::string(4094, 'e');
    // 3 + 16379 + 2 = 16384 bytes for the trailer line with its CRLF.
    const std::string trailer = "0\r\nX: " + std::string(16384 - 5, 't') + "\r\n\r\n";
    for (const std::string& bytes : {sizeLine + "\r\nx\r\n0\r\n\r\n", trailer}) {
        // Pieces of 1000 bytes spread each long line over several feeds, so its length has to be
        // counted across calls.
        const Fed fed = feedInPieces(bytes, 1000);
        EXPECT_EQ(fed.status, Status::Done);
        EXPECT_EQ(fed.consumed, bytes.size());
    }
}

TEST(ChunkedBody, StaysDoneAndLeavesFollowingBytesAlone) {
    ChunkedBody body;
    std::size_t consumed = 0;
    ASSERT_EQ(body.feed("0\r\n\r\nGET", consumed), Status::Done);
    EXPECT_EQ(consumed, 5u);
    // A finished decoder takes nothing more, so `consumed` keeps the 5 bytes of the first call.
    EXPECT_EQ(body.feed("GET", consumed), Status::Done);
    EXPECT_EQ(consumed, 5u);
}

TEST(ChunkedBody, StaysMalformed) {
    ChunkedBody body;
    std::size_t consumed = 0;
    ASSERT_EQ(body.feed("z", consumed), Status::Malformed);
    // A well-formed body cannot revive a decoder that has failed; the caller needs a new one.
    EXPECT_EQ(body.feed("0\r\n\r\n", consumed), Status::Malformed);
    EXPECT_EQ(consumed, 0u);
}

// The largest size fits without overflow; the data is counted as it passes.
TEST(ChunkedBody, CountsDataOfAHugeChunkAsItArrives) {
    ChunkedBody body;
    std::size_t consumed = 0;
    ASSERT_EQ(body.feed("ffffffffffffffff\r\n", consumed), Status::NeedMore);
    ASSERT_EQ(body.feed(std::string(1000, 'x'), consumed), Status::NeedMore);
    EXPECT_EQ(body.decoded(), 1000u);
    // 16 digits, 2 bytes of line end and 1000 of data, summed over both feeds; decoded() leaves
    // out the first 18.
    EXPECT_EQ(consumed, 1018u);
}

} // namespace

/*
 * Checks random codes from two sides: their characters against a fixed set for each position, and
 * the bytes they decode to against the generator's own alphabet. The decoder here is written
 * separately, so it does not lean on the library's encoder. A last test draws enough codes to see
 * each set used in full.
 */
#include "services/short_code.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// The characters each position of a code can take: six alphabet bytes, Base64-encoded.
// clang-format off
const std::string_view positionSets[8] = {
    "MNOQRSTUVWYZabcde",
    "0123DEFGHTUVWXjklmnz",
    "014589ABEFIJMNQRUVYZcdghklopstwx",
    "0123456BCDEFGHIJKLMNOPQRSTUVWXYZahijklmnopqrstuvwxyz",
    "MNOQRSTUVWYZabcde",
    "0123DEFGHTUVWXjklmnz",
    "014589ABEFIJMNQRUVYZcdghklopstwx",
    "0123456BCDEFGHIJKLMNOPQRSTUVWXYZahijklmnopqrstuvwxyz",
};
// clang-format on

std::string decodeUnpaddedURLBase64(std::string_view text) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const auto value = alphabet.find(c);
        // Padding lands here too; the nine-character result then fails the caller's check for six
        // bytes.
        if (value == std::string_view::npos) return "<invalid>";
        // Bits already output stay above the pending ones until they shift out or the mask drops
        // them: T (19) and U (20) make 1236, and 1236 >> 4 is 77, the byte M, with four bits left
        // over.
        bits = bits << 6 | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xff);
        }
    }
    return out;
}

TEST(GenerateShortCode, EachCodeHasEightCharactersEachInItsPositionsSet) {
    for (int i = 0; i < 5000; ++i) {
        const std::string code = services::generateShortCode();
        ASSERT_EQ(code.size(), 8u);
        for (std::size_t p = 0; p < code.size(); ++p) {
            ASSERT_NE(positionSets[p].find(code[p]), std::string_view::npos)
                << code << " position " << p + 1;
        }
    }
}

TEST(GenerateShortCode, DecodesToSixBytesOfTheAlphabet) {
    for (int i = 0; i < 1000; ++i) {
        const std::string code = services::generateShortCode();
        const std::string bytes = decodeUnpaddedURLBase64(code);
        ASSERT_EQ(bytes.size(), 6u) << code;
        for (char b : bytes) {
            ASSERT_NE(services::shortCodeAlphabet.find(b), std::string_view::npos) << code;
        }
    }
}

TEST(GenerateShortCode, EveryPositionTakesEveryCharacterOfItsSet) {
    std::set<char> seen[8];
    for (int i = 0; i < 20000; ++i) {
        const std::string code = services::generateShortCode();
        for (std::size_t p = 0; p < 8; ++p) seen[p].insert(code[p]);
    }
    // Equal sizes mean equal sets only because the first test proves that no character falls
    // outside its set.
    for (std::size_t p = 0; p < 8; ++p) EXPECT_EQ(seen[p].size(), positionSets[p].size()) << p;
}

} // namespace

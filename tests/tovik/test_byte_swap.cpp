#include "tovik/byte_swap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace {

// The words the wide swap did are reversed, in place and into another
// buffer alike; it never touches a byte past them, and it leaves whole
// runs only to the caller where it must (short runs, other widths).
TEST(ReverseWordsWide, DoneWordsAreReversedAndNothingPastThem)
{
    std::mt19937 rng(3);
    for (std::size_t width : {4, 8}) {
        for (std::size_t words : {0, 1, 63, 64, 65, 79, 80, 1000, 4099}) {
            SCOPED_TRACE(testing::Message() << width << "-byte words: " << words);
            std::vector<unsigned char> source(words * width + 40);
            for (auto& b : source)
                b = static_cast<unsigned char>(rng());
            std::vector<unsigned char> expected = source;
            for (std::size_t i = 0; i < words; ++i)
                std::reverse(expected.begin() + static_cast<std::ptrdiff_t>(i * width),
                             expected.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));

            std::vector<unsigned char> in_place = source;
            const std::size_t done = tovik::reverse_words_wide(in_place.data(), in_place.data(), words, width);
            ASSERT_LE(done, words);
            if (words < 64) {
                EXPECT_EQ(done, 0u);
            }
            std::vector<unsigned char> out(source.size(), 0xA5);
            ASSERT_EQ(tovik::reverse_words_wide(source.data(), out.data(), words, width), done);

            const auto cut = static_cast<std::ptrdiff_t>(done * width);
            EXPECT_TRUE(std::equal(in_place.begin(), in_place.begin() + cut, expected.begin()));
            EXPECT_TRUE(std::equal(in_place.begin() + cut, in_place.end(), source.begin() + cut));
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + cut, expected.begin()));
            EXPECT_TRUE(std::all_of(out.begin() + cut, out.end(), [](unsigned char b) { return b == 0xA5; }));
        }
    }
    std::vector<unsigned char> run(64 * 2);
    EXPECT_EQ(tovik::reverse_words_wide(run.data(), run.data(), 64, 2), 0u);
}

}  // namespace

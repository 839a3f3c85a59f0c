// Message building with cat against an operator+ chain, and unescape of
// 1 MB against the same unescaping done with std::regex (the straightforward
// way to find the sequences) and against a plain copy.
#include <benchmark/benchmark.h>

#include <random>
#include <regex>
#include <string>

#include "bench_ratio.h"
#include "tovik/string_utils.h"

namespace {

// A typical error message: literals, a name, two numbers.
void BM_cat_message(benchmark::State& state) {
  // Set up ahead of the loop, so the timed part is just the building of the message. The operator+
  // benchmark uses equal values, which makes the two times comparable.
  const std::string channel = "/FACILITY/DEVICE/LOCATION/PROPERTY";
  unsigned long index = 123456789;
  int size = 42;
  for (auto _ : state) {
    // Lets the pointer escape to the optimizer, so the text behind it counts as used and the
    // message is not folded into a constant.
    benchmark::DoNotOptimize(channel.data());
    // Nine parts of mixed types become one string of 78 characters: 23 + 34 + 2 + 9 + 4 + 2 + 2 +
    // 1 + 1.
    std::string s = tovik::cat("Index out of range for ", channel, ": ", index, " >= ", size, " (", 'x', ")");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_cat_message);

void BM_plus_chain_message(benchmark::State& state) {
  const std::string channel = "/FACILITY/DEVICE/LOCATION/PROPERTY";
  unsigned long index = 123456789;
  int size = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(channel.data());
    // The chain groups from the left: the first + creates a temporary string and the later ones
    // append to it. That is also why + 'x' appends a character here instead of doing pointer
    // arithmetic on the literal " (".
    std::string s = "Index out of range for " + channel + ": " + std::to_string(index) + " >= " +
                    std::to_string(size) + " (" + 'x' + ")";
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_plus_chain_message);

// A longer message: many parts, where the chain reallocates more often.
void BM_cat_long_message(benchmark::State& state) {
  const std::string name(60, 'n');
  const std::string detail(200, 'd');
  for (auto _ : state) {
    benchmark::DoNotOptimize(name.data());
    // Thirteen parts, 402 characters in total. The two large numbers are the maxima of 32 and 64
    // bits, so they have the most digits such values can have, 10 and 20.
    std::string s = tovik::cat("Field '", name, "' of structure '", name, "': ", detail, " (element ", 17, " of ",
                               4294967295u, ", offset ", 18446744073709551615ull, ")");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_cat_long_message);

void BM_plus_chain_long_message(benchmark::State& state) {
  const std::string name(60, 'n');
  const std::string detail(200, 'd');
  for (auto _ : state) {
    benchmark::DoNotOptimize(name.data());
    std::string s = "Field '" + name + "' of structure '" + name + "': " + detail + " (element " +
                    std::to_string(17) + " of " + std::to_string(4294967295u) + ", offset " +
                    std::to_string(18446744073709551615ull) + ")";
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_plus_chain_long_message);

// 1 MB of text with about one escape sequence in eight characters.
const std::string& escaped_megabyte() {
  // The lambda runs on the first call and its result is kept, so the benchmarks that call this
  // share one text. The fixed seed makes it the same in every run.
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::string raw;
    while (raw.size() < (1u << 20)) {
      // Of the 64 values of r, three give a control character, two a byte from 128 up, one a quote
      // and 58 a lowercase letter; r = 30 gives 30 % 26 = 4, an 'e'.
      const unsigned r = rng() % 64;
      if (r < 3)
        raw += static_cast<char>(rng() % 32);  // becomes \xhh, \t, \n or \r
      else if (r < 5)
        raw += static_cast<char>(128 + rng() % 128);
      else if (r == 5)
        raw += '"';
      else
        raw += static_cast<char>('a' + r % 26);
    }
    std::string escaped = tovik::escape(raw);
    // Brings the text to exactly 1048576 bytes. The cut can fall inside an escape sequence, so the
    // text may end in an incomplete one.
    escaped.resize(1u << 20);
    return escaped;
  }();
  return text;
}

void BM_unescape_1MB(benchmark::State& state) {
  const std::string& text = escaped_megabyte();
  for (auto _ : state) {
    std::string s = tovik::unescape(text);
    benchmark::DoNotOptimize(s);
  }
  // Counts the escaped input, not the shorter result, so the throughput compares directly with the
  // regex and copy benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_unescape_1MB);

std::string regex_unescape(const std::string& text) {
  // Compiled once, on the first call. Group 1 holds what follows the backslash: "n" for \n, "x1f"
  // for \x1f. A backslash followed by something else does not match and stays in the output.
  static const std::regex pattern(R"(\\(["\\nrt]|x[[:xdigit:]]{2}))", std::regex::ECMAScript);
  std::string result;
  result.reserve(text.size());
  // Marks the end of the input handled so far; the text from here to the next match is copied
  // unchanged.
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.cbegin(), text.cend(), pattern), end; it != end; ++it) {
    const auto& m = *it;
    result.append(last, m[0].first);
    const char c = *m[1].first;
    switch (c) {
      case 'n': result += '\n'; break;
      case 'r': result += '\r'; break;
      case 't': result += '\t'; break;
      // Skips the x and parses the rest: "x1f" gives "1f", which is 31. The pattern guarantees two
      // hex digits, so stoi neither throws nor exceeds 255.
      case 'x': result += static_cast<char>(std::stoi(std::string(m[1].first + 1, m[1].second), nullptr, 16)); break;
      // A quote or a backslash stands for itself.
      default: result += c;
    }
    last = m[0].second;
  }
  // Copies the tail after the last match, or the whole text when nothing matched.
  result.append(last, text.cend());
  return result;
}

void BM_unescape_regex_1MB(benchmark::State& state) {
  const std::string& text = escaped_megabyte();
  // Checked before the timed loop: the time ratio means something only when both functions produce
  // the same string.
  if (regex_unescape(text) != tovik::unescape(text)) state.SkipWithError("results differ");
  for (auto _ : state) {
    std::string s = regex_unescape(text);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_unescape_regex_1MB);

void BM_copy_1MB(benchmark::State& state) {
  const std::string& text = escaped_megabyte();
  for (auto _ : state) {
    std::string s = text;
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_copy_1MB);

}  // namespace

// cat allocates once; the chain reallocates as it grows.
VARIM_BENCH_RATIO("BM_cat_message", "BM_plus_chain_message", 1.0);
// The strings must equal the names registered with BENCHMARK, so renaming a function means
// changing them here too.
VARIM_BENCH_RATIO("BM_cat_long_message", "BM_plus_chain_long_message", 0.8);
// One pass with memchr over the plain runs, against a regex search.
VARIM_BENCH_RATIO("BM_unescape_1MB", "BM_unescape_regex_1MB", 0.1);
VARIM_BENCH_RATIO("BM_unescape_1MB", "BM_copy_1MB", 100.0);
VARIM_BENCH_MAIN();

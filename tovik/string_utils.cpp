/*
 * Builds new strings from existing text, edits strings in place, or returns views that cut the
 * input. Where the final length is known or bounded, as in joining and unescaping, the result is
 * sized first and filled through a raw pointer, so it never regrows. The trimming functions do
 * their work on views, and the versions that return strings copy the finished cut. In the same way
 * the case functions that return strings run the in-place ones on a copy, and the comparison
 * without case shares their letter mapping.
 */
#include "tovik/string_utils.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tovik {

namespace {

// One allocation of exactly the total length, then the texts in order.
template <class Parts>
std::string join_parts(const Parts& parts) {
  // Two passes: the first adds up the lengths, the second copies. For "ab" and "cde" the total is
  // 5, and out moves to offset 2, then 5.
  std::size_t total = 0;
  for (const ConvertingStringView* p : parts) total += p->text().size();
  // The string gets its full size, not just reserved room, because bytes written past size() would
  // not belong to it.
  std::string result(total, '\0');
  char* out = result.data();
  for (const ConvertingStringView* p : parts) {
    const string_view t = p->text();
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!t.empty()) std::memcpy(out, t.data(), t.size());
    out += t.size();
  }
  return result;
}

}  // namespace

std::string cat(const ConvertingStringView& a, const ConvertingStringView& b) {
  // Pointers, because the arguments cannot be copied into an array.
  const ConvertingStringView* parts[] = {&a, &b};
  return join_parts(parts);
}

std::string cat(const ConvertingStringView& a, const ConvertingStringView& b, const ConvertingStringView& c) {
  const ConvertingStringView* parts[] = {&a, &b, &c};
  return join_parts(parts);
}

// Same two passes as join_parts, but the list holds the elements themselves rather than pointers
// to them.
std::string cat(std::initializer_list<ConvertingStringView> parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.text().size();
  std::string result(total, '\0');
  char* out = result.data();
  for (const auto& p : parts) {
    const string_view t = p.text();
    if (!t.empty()) std::memcpy(out, t.data(), t.size());
    out += t.size();
  }
  return result;
}

std::string escape(string_view text) {
  std::string result;
  // A lower bound: a byte yields one, two or four characters, so text with escapes may still grow
  // the string.
  result.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t': result += "\\t"; break;
      case '\n': result += "\\n"; break;
      case '\r': result += "\\r"; break;
      case '"': result += "\\\""; break;
      case '\\': result += "\\\\"; break;
      default:
        // Read as a signed character: 32..127 stay, everything else
        // (control bytes and 128..255) becomes \xhh.
        if (static_cast<signed char>(c) > 31) {
          result += c;
        } else {
          // The index needs the unsigned value: where char is signed, byte 0xE9 is negative and
          // its shift would give a negative index. As 233 it splits into 14 and 9, which gives
          // \xe9.
          const auto byte = static_cast<unsigned char>(c);
          const char seq[4] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0x0f]};
          // The length is passed because seq has no terminating zero.
          result.append(seq, 4);
        }
    }
  }
  return result;
}

namespace {

// Accepts both letter cases, although escape writes only lowercase. The -1 lets the caller test
// for a non-digit by sign.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A left-to-right scan that finds exactly the non-overlapping matches of
// \\(["\\nrt]|x[[:xdigit:]]{2}); anything else is copied unchanged. The
// result is never longer than the input, so it is written in place into a
// buffer of the input's size and cut at the end.
std::string unescape(string_view text) {
  std::string result(text.size(), '\0');
  char* out = result.data();
  const char* p = text.data();
  const char* const end = p + text.size();
  // Each round copies the run before the next backslash, then writes exactly one byte for what the
  // backslash starts. For a\x41b it copies a, turns 4 and 1 into 65 (A) and moves to b; the next
  // round finds no backslash, copies b and leaves. The result aAb is cut from 6 bytes to 3.
  while (p != end) {
    const char* const backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (backslash == nullptr) {
      const std::size_t n = static_cast<std::size_t>(end - p);
      std::memcpy(out, p, n);
      out += n;
      break;
    }
    const std::size_t n = static_cast<std::size_t>(backslash - p);
    std::memcpy(out, p, n);
    out += n;
    p = backslash + 1;
    char replacement = '\\';  // no sequence: the backslash stands for itself
    if (p != end) {
      switch (*p) {
        case '"': replacement = '"'; ++p; break;
        // The replacement is already a backslash, so only the second one is consumed. It cannot
        // start another sequence: two backslashes and an n become a backslash and an n, not a line
        // feed.
        case '\\': ++p; break;
        case 'n': replacement = '\n'; ++p; break;
        case 'r': replacement = '\r'; ++p; break;
        case 't': replacement = '\t'; ++p; break;
        case 'x':
          // The count includes the x itself, so 3 means that both digits lie within the text.
          if (end - p >= 3) {
            const int hi = hex_value(p[1]);
            const int lo = hex_value(p[2]);
            if (hi >= 0 && lo >= 0) {
              replacement = static_cast<char>(hi * 16 + lo);
              p += 3;
            }
          }
          break;
        // Here, as after an incomplete \x, p stays on the character behind the backslash, and the
        // next round copies it as ordinary text.
        default:
          break;
      }
    }
    *out++ = replacement;
  }
  result.resize(static_cast<std::size_t>(out - result.data()));
  return result;
}

std::string replace(string_view haystack, string_view needle, string_view replacement) {
  if (needle.empty()) return std::string(haystack);
  std::string result;
  result.reserve(haystack.size());
  // Marks the end of what has been copied or replaced. With aXbXc, needle X and replacement --,
  // the loop appends a, --, b and --, and the tail c follows after it: a--b--c.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = haystack.find(needle, pos);
    if (hit == string_view::npos) break;
    result.append(haystack.data() + pos, hit - pos);
    result.append(replacement.data(), replacement.size());
    pos = hit + needle.size();
  }
  result.append(haystack.data() + pos, haystack.size() - pos);
  result.shrink_to_fit();
  return result;
}

std::string& replace_inplace(std::string& haystack, string_view needle, string_view replacement) {
  // std::string::find reports an empty needle at pos itself, so the loop below would never run out
  // of hits.
  if (needle.empty()) return haystack;
  // A replacement that views the haystack itself would change under the
  // edits; only then is it copied.
  std::string own_copy;
  string_view repl = replacement;
  // std::less orders pointers into unrelated buffers consistently; the built-in < does not promise
  // that.
  const std::less<const char*> before;
  if (!before(repl.data(), haystack.data()) && before(repl.data(), haystack.data() + haystack.size())) {
    own_copy.assign(repl.data(), repl.size());
    repl = own_copy;
  }
  std::size_t pos = 0;
  for (;;) {
    pos = haystack.find(std::string_view(needle), pos);
    if (pos == std::string::npos) break;
    haystack.replace(pos, needle.size(), repl.data(), repl.size());
    // Steps over the inserted text. Without this, replacing a with aa would find its own output
    // again and never finish.
    pos += repl.size();
  }
  return haystack;
}

std::string repeat(string_view text, std::size_t count) {
  std::string result;
  if (text.empty() || count == 0) return result;
  // Room for the whole result, so the appends below do not reallocate.
  result.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) result.append(text.data(), text.size());
  return result;
}

std::string safe_string(const char* buffer, std::size_t length) {
  if (buffer == nullptr) return {};
  // The search ends at the first zero, so a terminated buffer may be shorter than length. If none
  // is found, all length bytes are taken: "abc" with length 2 gives "ab".
  const void* zero = std::memchr(buffer, 0, length);
  const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer) : length;
  return std::string(buffer, n);
}

// The result points into text and lives no longer than its bytes. Once first is found, a character
// to keep exists, so last is valid and not before first. For " ab " they are 1 and 2, which gives
// a length of 2.
string_view trim_sv(string_view text, string_view ws) {
  const std::size_t first = text.find_first_not_of(ws);
  if (first == string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

string_view trim_left_sv(string_view text, string_view ws) {
  const std::size_t first = text.find_first_not_of(ws);
  if (first == string_view::npos) return {};
  return text.substr(first);
}

string_view trim_right_sv(string_view text, string_view ws) {
  // An index, so the length to keep is one more: " ab " has last at 2 and keeps 3 bytes.
  const std::size_t last = text.find_last_not_of(ws);
  if (last == string_view::npos) return {};
  return text.substr(0, last + 1);
}

std::string trim(string_view text, string_view ws) { return std::string(trim_sv(text, ws)); }
std::string trim_left(string_view text, string_view ws) { return std::string(trim_left_sv(text, ws)); }
std::string trim_right(string_view text, string_view ws) { return std::string(trim_right_sv(text, ws)); }

namespace {

// Upper and lower case lie 32 apart in ASCII: A is 65, a is 97. Bytes outside the letter range,
// including those of multi-byte UTF-8 characters, come back unchanged.
constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string lowercase_ascii(string_view text) {
  std::string result(text);
  // The in-place function returns an lvalue reference, which would be copied into the return
  // value; std::move hands over the buffer instead.
  return std::move(lowercase_ascii_inplace(result));
}

std::string uppercase_ascii(string_view text) {
  std::string result(text);
  return std::move(uppercase_ascii_inplace(result));
}

std::string& lowercase_ascii_inplace(std::string& text) noexcept {
  for (char& c : text) c = lower(c);
  return text;
}

std::string& uppercase_ascii_inplace(std::string& text) noexcept {
  for (char& c : text) c = upper(c);
  return text;
}

bool equals_nocase(string_view a, string_view b) noexcept {
  // Also keeps b[i] within bounds in the loop. Only letters are folded there, so [ (91) and {
  // (123) stay different although they are 32 apart.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace tovik

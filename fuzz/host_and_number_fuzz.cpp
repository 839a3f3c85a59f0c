// Host and port texts come from the name directory and from callers; the
// parsers and the wildcard matcher must stay inside any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "varim/values/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size copy without terminating zero, so that any read past
    // the text is reported.
    char* text = new char[size == 0 ? 1 : size];
    if (size != 0)
        std::memcpy(text, data, size);
    const tovik::string_view view(text, size);

    const auto parsed = varim::parse_hostname_and_number(view);
    if (parsed.number && parsed.hostname.empty())
        std::abort();
    if (view.find(':') == tovik::string_view::npos &&
        parsed.hostname != std::string(text, size))
        std::abort();
    (void)varim::parse_decimal_or_hexadecimal_int(view);
    (void)varim::parse_decimal_or_hexadecimal_ulong(view);
    delete[] text;

    // Wildcard pattern and text: the input split at its first newline.
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = all.find('\n');
    const std::string pattern = all.substr(0, cut);
    const std::string subject = cut == std::string::npos ? std::string() : all.substr(cut + 1);
    char* p = new char[pattern.size() + 1];
    std::memcpy(p, pattern.c_str(), pattern.size() + 1);
    char* s = new char[subject.size() + 1];
    std::memcpy(s, subject.c_str(), subject.size() + 1);
    const VARIMregexp re(p);
    (void)re.find(s);
    (void)re.starcmpbeg(s);
    (void)re.starcmpend(s);
    delete[] p;
    delete[] s;
    return 0;
}

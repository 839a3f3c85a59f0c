#pragma once
// The output buffer of a stock call, read back as texts, name lists and
// numbers.
#include <cstring>
#include <string>
#include <vector>

namespace kosp::test {

struct OutputBuffer {
    std::vector<char> out;

    std::string text(size_t offset, size_t width) const
    {
        return std::string(out.data() + offset, strnlen(out.data() + offset, width));
    }
    std::vector<std::string> names(int width, int count) const
    {
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i) list.push_back(text(static_cast<size_t>(i * width), width));
        return list;
    }
    template <typename T>
    T at(size_t offset) const
    {
        T v;
        std::memcpy(&v, out.data() + offset, sizeof v);
        return v;
    }
};

} // namespace kosp::test

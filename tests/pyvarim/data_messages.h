// Data messages of the multi-channel interface packed byte by byte, for the
// decoder and event buffer tests and the benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pyvarim/dmsg/data_message.h"

namespace pyvarim::test {

class packed {
public:
    template <typename T>
    packed& put(T v)
    {
        return raw(&v, sizeof v);
    }
    packed& text(const std::string& s, std::size_t width)
    {
        std::string padded = s;
        padded.resize(width, '\0');
        return raw(padded.data(), padded.size());
    }
    packed& raw(const void* p, std::size_t n)
    {
        const std::size_t at = bytes.size();
        bytes.resize(at + n);
        if (n > 0) std::memcpy(bytes.data() + at, p, n);
        return *this;
    }
    std::vector<char> bytes;
};

struct header_fields {
    int type = DATA_INT;
    std::uint64_t count = 1;
    std::uint64_t event = 0;
    std::int64_t seconds = 1700000000;
    std::int32_t microseconds = 0;
    std::int32_t error = 0;
    std::string name = "PROP";
};

// The 120-byte header of version 2.
inline packed v2_header(const header_fields& h)
{
    packed m;
    m.put<std::uint16_t>(2).put<std::uint16_t>(120).text(h.name, 64);
    m.put<std::int32_t>(h.type).put(h.count).put(h.event).put(h.seconds).put(h.microseconds).put(h.error);
    m.put<std::int32_t>(0).put<std::int64_t>(0).put<std::int32_t>(0);
    return m;
}

// The header of version 1: 36 bytes, or 40 with the upper half of the
// seconds.
inline packed v1_header(const header_fields& h, bool long_seconds)
{
    packed m;
    m.put<std::uint16_t>(1).put<std::uint16_t>(long_seconds ? 0x8000 | 40 : 36);
    m.put<std::int32_t>(h.type).put(h.count).put(h.event);
    m.put(static_cast<std::uint32_t>(h.seconds)).put(h.microseconds).put(h.error);
    if (long_seconds)
        m.put(static_cast<std::uint32_t>(static_cast<std::uint64_t>(h.seconds) >> 32));
    return m;
}

// The bytes in a receive buffer, as the receiver fills it.
inline dmsg::message_buffer buffer_of(const std::vector<char>& bytes)
{
    dmsg::message_buffer buffer(bytes.size());
    if (!bytes.empty())
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
    return buffer;
}

}  // namespace pyvarim::test

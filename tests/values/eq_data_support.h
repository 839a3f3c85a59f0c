// Shared fixtures of the EqData tests: values built by hand in memory of
// exactly the stated sizes, so that a read past what exists shows up under
// AddressSanitizer.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "varim/values/eq_data.h"

// A value in a block of its own memory, as a decoder hands it over.
struct Lent {
    EqDataBlock block;
    std::vector<std::unique_ptr<char[]>> memory;

    explicit Lent(int type);

    // A copy of exactly n bytes; n == 0 gives a zero-byte allocation, so
    // reading element 0 of an empty array is caught.
    char* bytes(const void* p, std::size_t n);

    // A text of `count` bytes: the characters of `s`, then zeros up to the
    // count. Without a count, exactly the characters (no terminating zero).
    varim::BoundedArray<char> text(std::string_view s, std::uint32_t count);
    varim::BoundedArray<char> text(std::string_view s);

    template <typename T>
    varim::BoundedArray<T> array(const std::vector<T>& v)
    {
        return {static_cast<std::uint32_t>(v.size()), reinterpret_cast<T*>(bytes(v.data(), v.size() * sizeof(T)))};
    }

    DataValue& u() { return block.data.u; }

    // A deep copy into a value of its own.
    std::unique_ptr<varim::EqData> value();
};

inline const DataValue& u(const varim::EqData& v)
{
    return v.data_block()->data.u;
}

inline DataValue& u(varim::EqData& v)
{
    return v.data_block()->data.u;
}

// A fixed zone one hour east of UTC without daylight saving, so that time
// texts are the same on every machine and show that local time is used.
// A test file that needs it registers it with AddGlobalTestEnvironment.
class FixedTimeZone : public testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "CET-1", 1);
        tzset();
    }
};

// The message of what f throws, or "<nothing thrown>".
template <typename F>
std::string thrown_text(F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

#include "varim/values/timestamp.h"

#include <ostream>

namespace varim {

std::ostream& operator<<(std::ostream& os, Timestamp t)
{
    // 64 bits of nanoseconds reach to the year 2262; the product is formed
    // unsigned so that time stamps beyond that wrap instead of overflowing.
    const auto ns = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(t.microseconds_since_epoch()) * 1000u);
    return os << ns;
}

std::ostream& operator<<(std::ostream& os, EventId id)
{
    return os << id.value();
}

}  // namespace varim

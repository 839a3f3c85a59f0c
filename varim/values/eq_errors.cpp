/*
 * Turns numeric error codes into text and defines the out-of-line members of the library's
 * exceptions. The texts sit in a constant table whose order and size are checked at compile time,
 * which lets the lookup halve its range instead of scanning. An exception's message and its code
 * are stored separately: nothing here looks up the code to build the message.
 */
#include "varim/values/eq_errors.h"

#include <cstddef>
#include <cstdio>

namespace {

struct ErrorText {
    std::int32_t code;
    const char* text;
};

// Sorted by code. Kept as a constant array so that lookups work from any
// static initialiser without depending on the order of start-up.
constexpr ErrorText error_table[] = {
    {0, "ok"},
    {1, "not available"},
    {2, "illegal function"},
    {3, "illegal type"},
    {4, "illegal device no"},
    {5, "illegal parameter"},
    {6, "offline"},
    {7, "warning"},
    {8, "frame error"},
    {9, "re error"},
    {10, "parity error"},
    {11, "device not resp"},
    {13, "device offline"},
    {14, "device online"},
    {15, "system restart"},
    {16, "booking error"},
    {17, "rukal line err"},
    {18, "illegal system"},
    {19, "read error"},
    {20, "write error"},
    {21, "automat. off"},
    {22, "state error"},
    {23, "can not switch"},
    {24, "overload"},
    {25, "open error"},
    {26, "wrong order"},
    {27, "not opened"},
    {28, "remote error"},
    {29, "out of range"},
    {30, "archiving error"},
    {31, "io access error"},
    {32, "dma access error"},
    {33, "device timeout"},
    {34, "operation error"},
    {35, "device power off"},
    {40, "rukal frame error"},
    {41, "rukal no response"},
    {42, "rukal parity error"},
    {43, "rukal timeout"},
    {100, "unavailable server"},
    {101, "illegal service"},
    {102, "rpc error"},
    {103, "ens error"},
    {104, "illegal monitor"},
    {105, "illegal protocol"},
    {106, "epics error"},
    {107, "service in use"},
    {108, "no epics"},
    {109, "not implemented"},
    {111, "not compatible"},
    {116, "no connection"},
    {117, "connection timeout"},
    {118, "no data"},
    {119, "no ens entry"},
    {120, "faulty channels"},
    {121, "shmem error"},
    {122, "unsupported domain"},
    {123, "kosp error"},
    {124, "stale data"},
    {125, "zmq error"},
    {126, "zmq send error"},
    {127, "zmq receive error"},
    {143, "device error"},
    {500, "no beam"},
    {1000, "illegal location"},
    {1001, "illegal property"},
    {1002, "no subscription"},
    {1003, "illegal value"},
    {1004, "illegal operation"},
    {1006, "no permission"},
    {1007, "illegal address"},
    {1008, "alias_disabled"},
    {1009, "conf. file error"},
    {1010, "not active"},
    {1012, "read only"},
    {1013, "illegal format"},
    {1014, "unimplemented"},
    {1015, "system error"},
    {1016, "wrong recipient"},
};

constexpr std::size_t table_size = sizeof(error_table) / sizeof(error_table[0]);
// Adding or removing a row fails the build until this count is changed too.
static_assert(table_size == 79);

constexpr bool strictly_ascending()
{
    for (std::size_t i = 1; i < table_size; ++i)
        if (error_table[i - 1].code >= error_table[i].code)
            return false;
    return true;
}
static_assert(strictly_ascending(), "the binary search needs ascending, unique codes");

}  // namespace

const char* get_error_string(int code) noexcept
{
    std::size_t lo = 0;
    std::size_t hi = table_size;
    // Narrows to the first row whose code is not below the one asked for. For 12, which has no
    // row, lo ends at index 12, the row for 13.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (error_table[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    // A code above 1016 leaves lo at 79, one past the last row, so the bound has to be tested
    // before the row is read.
    if (lo < table_size && error_table[lo].code == code)
        return error_table[lo].text;

    // Being per thread, the buffer needs no lock. The longest result, for -2147483648, takes 13 +
    // 11 characters and the terminator, 25 of the 32 bytes.
    thread_local char undefined[32];
    std::snprintf(undefined, sizeof undefined, "undef. err = %d", code);
    return undefined;
}

namespace varim {

Error::~Error() = default;

const char* Error::what() const noexcept
{
    return std::runtime_error::what();
}

// Goes through the virtual what(), so a derived class that overrides it changes this text too. The
// returned string is a copy that can outlive the exception.
std::string Error::get_message() const
{
    return what();
}

ErrorCode::~ErrorCode() = default;

int ErrorCode::get_error_code() const
{
    return code_;
}

}  // namespace varim

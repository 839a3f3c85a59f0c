// Fuzz target: the records of a name listing as a kosp server or the kosp
// name server delivered them, read into an EqData as the bridge does.
//
// Input: byte 0 picks the reader (a server's property records, the name
// server's names, the name server's property records), bytes 1-4 the
// delivered count; the rest are the records. The count is cut to the
// records the bytes hold, as the bridge's buffer always holds the count it
// asked for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kosp/net/query_records.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/values/eq_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5) return 0;
    const int reader = data[0] % 3;
    std::int32_t count;
    std::memcpy(&count, data + 1, sizeof count);
    data += 5;
    size -= 5;

    const std::size_t record = reader == 0   ? sizeof(kosp::stock::PrpQueryRecord)
                               : reader == 1 ? 32
                                             : sizeof(kosp::stock::XPropertyQueryRecord);
    const auto held = static_cast<std::int32_t>(size / record);
    if (count < 0 || count > held) count = held;
    // An exact-size copy, so a read past the records is caught.
    std::vector<std::uint8_t> records(data, data + static_cast<std::size_t>(count) * record);

    varim::EqData out;
    if (reader == 0)
        varim::kosp_put_properties(&out, records.data(), count);
    else
        varim::ens_kosp_put_listing(&out, records.data(), count, reader == 2);
    return 0;
}

// Arbitrary bytes as the result block of a call: decoding must fail or
// succeed without touching memory it does not own, re-encoding what it
// decoded must work, and the free pass must release everything. Half of the
// inputs decode their top-level array into the buffer of a kept value, as
// the RPC transport does; that value then takes the block over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "varim/values/eq_data_destination.h"
#include "varim/values/xdr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the protocol version, as the transport does, and
    // whether a kept value lends its buffer.
    const bool old = (data[0] & 1) != 0;
    const bool lend = (data[0] & 2) != 0;
    auto filter = old ? xdr_res_block_old : xdr_res_block;
    std::vector<char> input(data + 1, data + size);

    // A kept value with element texts of its own, released when it lends.
    varim::EqData kept;
    kept.set_ts_str(1, 2, 3, "kept", 0);
    varim::EqDataDestination destination(kept);
    std::optional<varim::DecodeDestinationScope> scope;
    if (lend)
        scope.emplace(destination);

    res_block result{};
    XDR in;
    xdrmem_create(&in, input.data(), static_cast<u_int>(input.size()), XDR_DECODE);
    const bool ok = filter(&in, &result);
    xdr_destroy(&in);

    if (ok) {
        // Decoded values need not be canonical (texts without a zero, any
        // word for a character), but they must encode again.
        u_long n = xdr_sizeof(reinterpret_cast<xdrproc_t>(filter), &result);
        std::vector<char> out(n);
        XDR enc;
        xdrmem_create(&enc, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        if (!filter(&enc, &result) || xdr_getpos(&enc) != n)
            __builtin_trap();
        xdr_destroy(&enc);
        if (lend) {
            varim::EqData view(&result.data, true);
            kept.copy_from(&view);
        }
    }
    xdr_free(reinterpret_cast<xdrproc_t>(filter), &result);
    return 0;
}

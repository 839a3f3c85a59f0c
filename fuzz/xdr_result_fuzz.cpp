// Arbitrary bytes as the result block of a call: decoding must fail or
// succeed without touching memory it does not own, re-encoding what it
// decoded must work, and the free pass must release everything.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "varim/values/xdr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the protocol version, as the transport does.
    const bool old = (data[0] & 1) != 0;
    auto filter = old ? xdr_res_block_old : xdr_res_block;
    std::vector<char> input(data + 1, data + size);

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
    }
    xdr_free(reinterpret_cast<xdrproc_t>(filter), &result);
    return 0;
}

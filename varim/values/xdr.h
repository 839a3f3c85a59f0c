#pragma once

// XDR filters of the remote-procedure-call protocol: one filter per value
// record, the value union, the data blocks, the channel name and the call's
// parameter and result blocks.
//
// Every filter serves the three stream operations (XDR_ENCODE, XDR_DECODE,
// XDR_FREE) and returns TRUE on success, FALSE as soon as one item fails.
//
// Decoding allocates (with malloc) every counted array, text, opaque and
// optional object whose pointer is null, holding exactly the decoded
// count; decode into a zeroed object. A decode that fails frees whatever
// that decode had allocated and nulls those pointers again, so nothing
// leaks whether or not the caller runs the free pass afterwards. The free
// pass releases every non-null pointer and nulls it.
//
// Texts are counted arrays whose count includes the terminating zero as
// the sender counted it: a decoded text need not end in a zero, so read it
// by its count only.

#include <rpc/rpc.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>

#include "varim/values/eq_types.h"

// The channel name as the protocol carries it. The order of the parts
// differs from the address text: facility, location, device, property.
// Each part is a text of at most 64 bytes including its terminating zero.
struct EqNameString {
    varim::BoundedArray<char> facility;
    varim::BoundedArray<char> location;
    varim::BoundedArray<char> device;
    varim::BoundedArray<char> property;
};

// The argument of every call: either pointer may be null (sent as absent).
struct param_block {
    EqNameString* name;
    EqDataBlock* data;
};

// The result of every call.
struct res_block {
    EqDataBlock data;
};

namespace varim {

// Most bytes (with the terminating zero) of one part of an EqNameString.
inline constexpr std::uint32_t name_part_max_length = 64;

}  // namespace varim

namespace varim {

// Memory that a decode puts the elements of a top-level value into instead
// of allocating its own: the receiver of a reply lends the buffer it keeps
// the value in, so the received elements land there once.
class DecodeDestination {
public:
    // Room for `count` elements of a value of type `code`; null to let the
    // decoder allocate as usual.
    virtual void* decode_room(int code, std::uint32_t count) noexcept = 0;
    // Told once when no more than decode_tail_bytes of a number array in
    // the room are left to decode: a waiter can wake now, and its wake-up
    // overlaps the rest of the decode instead of following it.
    virtual void decode_tail() noexcept {}

protected:
    ~DecodeDestination() = default;
};

// While it lives, the first number array (A_FLOAT, A_DOUBLE, A_INT, ...)
// or IMAGE pixel array that a decode of a value (xdr_DataUnion and the
// blocks around it) on this thread meets is decoded into the destination's
// room when it gives one. That memory stays the destination's: neither a
// failed decode nor a free pass on this thread releases it (the free pass
// only nulls the pointer). Scopes nest; the innermost one counts.
class DecodeDestinationScope {
public:
    explicit DecodeDestinationScope(DecodeDestination& destination) noexcept;
    ~DecodeDestinationScope();
    DecodeDestinationScope(const DecodeDestinationScope&) = delete;
    DecodeDestinationScope& operator=(const DecodeDestinationScope&) = delete;

    // The room given to the decode, null while none was taken.
    const void* lent() const noexcept { return lent_; }
    const DecodeDestinationScope* previous() const noexcept { return previous_; }

private:
    friend void* take_decode_room(int code, std::uint32_t count) noexcept;
    friend void tell_decode_tail(const void* elements) noexcept;
    DecodeDestination& destination_;
    DecodeDestinationScope* previous_;
    void* lent_ = nullptr;
    bool asked_ = false;
};

// The decoder's side of the scope: the room of the thread's innermost
// scope, asked at most once per scope; null without a scope.
void* take_decode_room(int code, std::uint32_t count) noexcept;

// The wire bytes of a number array still to decode when its destination
// hears of the tail: about what a wake-up takes on a busy host.
inline constexpr std::size_t decode_tail_bytes = std::size_t{128} << 10;

// The decoder's side of decode_tail: tells the innermost scope's
// destination when `elements` is the room it lent.
void tell_decode_tail(const void* elements) noexcept;

}  // namespace varim

// A 64-bit time travels as one unsigned word: its low 32 bits. Decoding
// stores the word zero-extended.
bool_t xdr_time_t(XDR* xdrs, std::int64_t* time);

bool_t xdr_TDS(XDR* xdrs, TDS* p);
bool_t xdr_XY(XDR* xdrs, XY* p);
bool_t xdr_IIII(XDR* xdrs, IIII* p);
bool_t xdr_IFFF(XDR* xdrs, IFFF* p);
bool_t xdr_TTII(XDR* xdrs, TTII* p);
bool_t xdr_USTR(XDR* xdrs, USTR* p);
bool_t xdr_XYZS(XDR* xdrs, XYZS* p);
bool_t xdr_XML(XDR* xdrs, XML* p);
bool_t xdr_KEYVAL(XDR* xdrs, KEYVAL* p);
bool_t xdr_SPECTRUM(XDR* xdrs, SPECTRUM* p);
bool_t xdr_GSPECTRUM(XDR* xdrs, GSPECTRUM* p);
bool_t xdr_MDA_FLOAT(XDR* xdrs, MDA_FLOAT* p);
bool_t xdr_MDA_DOUBLE(XDR* xdrs, MDA_DOUBLE* p);
bool_t xdr_A_BYTE(XDR* xdrs, A_BYTE* p);
bool_t xdr_IMH(XDR* xdrs, IMH* p);
bool_t xdr_IMAGE(XDR* xdrs, IMAGE* p);
bool_t xdr_THUMBNAIL(XDR* xdrs, THUMBNAIL* p);
bool_t xdr_TSH(XDR* xdrs, TSH* p);

// Image pixels as one opaque of at most 0x2000000 bytes. With 2 or 4 bytes
// per pixel the pixels are host order in memory and big-endian on the
// wire (bytes beyond the last whole pixel travel unchanged); any other
// pixel size travels as it is. Encoding never modifies the pixels.
bool_t xdr_image_array(XDR* xdrs, varim::BoundedArray<unsigned char>* data, std::int32_t bpp);

bool_t xdr_TS_BOOL(XDR* xdrs, TS_BOOL* p);
bool_t xdr_TS_SHORT(XDR* xdrs, TS_SHORT* p);
bool_t xdr_TS_USHORT(XDR* xdrs, TS_USHORT* p);
bool_t xdr_TS_INT(XDR* xdrs, TS_INT* p);
bool_t xdr_TS_UINT(XDR* xdrs, TS_UINT* p);
bool_t xdr_TS_LONG(XDR* xdrs, TS_LONG* p);
bool_t xdr_TS_ULONG(XDR* xdrs, TS_ULONG* p);
bool_t xdr_TS_FLOAT(XDR* xdrs, TS_FLOAT* p);
bool_t xdr_TS_DOUBLE(XDR* xdrs, TS_DOUBLE* p);
bool_t xdr_TS_STRING(XDR* xdrs, TS_STRING* p);
bool_t xdr_TS_USTR(XDR* xdrs, TS_USTR* p);
bool_t xdr_TS_XML(XDR* xdrs, TS_XML* p);
bool_t xdr_TS_XY(XDR* xdrs, TS_XY* p);
bool_t xdr_TS_IIII(XDR* xdrs, TS_IIII* p);
bool_t xdr_TS_IFFF(XDR* xdrs, TS_IFFF* p);
bool_t xdr_TS_SPECTRUM(XDR* xdrs, TS_SPECTRUM* p);
bool_t xdr_TS_XYZS(XDR* xdrs, TS_XYZS* p);
bool_t xdr_TS_GSPECTRUM(XDR* xdrs, TS_GSPECTRUM* p);

// The type code, then the arm of that code. A code without a value form
// travels alone and the filter succeeds.
bool_t xdr_DataUnion(XDR* xdrs, DataUnion* p);

bool_t xdr_EqDataBlock(XDR* xdrs, EqDataBlock* p);
bool_t xdr_EqDataBlockOld(XDR* xdrs, EqDataBlockOld* p);
bool_t xdr_EqNameString(XDR* xdrs, EqNameString* p);

// Parameter and result blocks. The older protocol version carries the data
// block in its old form (time, error and value only); the same in-memory
// blocks serve both versions, and decoding the old form sets the newer
// words of the block (usec, event_id, reserved) to zero.
bool_t xdr_param_block(XDR* xdrs, param_block* p);
bool_t xdr_param_block_old(XDR* xdrs, param_block* p);
bool_t xdr_res_block(XDR* xdrs, res_block* p);
bool_t xdr_res_block_old(XDR* xdrs, res_block* p);

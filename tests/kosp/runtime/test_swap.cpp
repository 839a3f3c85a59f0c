/*
 * Converts records between host structs, which may hold padding and pointers, and packed wire
 * buffers, and checks the bytes both ways. A test registers and seals a layout, then calls
 * _taggedStructSwap with its tag, _systemStructSwap with its field list, or _structSwap for one
 * record at a wire offset. Variable-length bodies sit behind the fixed parts and are reached
 * through an offset and a length. Packing keeps the host's byte order; reversing bytes is the
 * separate work of _swapBytes and memrev. Registered layouts live in the shared registry, so
 * nested ones must be there before their holders.
 */
#include "kosp/runtime/formats.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/swap.h"
#include "kosp/runtime/system_structs.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

using namespace kosp;

namespace {

class Swap : public kosp::test::RuntimeTest {};

// Copies the bytes out because packed offsets need not be aligned. The value is read in host byte
// order, and four bytes must be available at the offset.
int32_t i32_at(const std::vector<uint8_t>& w, size_t at)
{
    int32_t v;
    std::memcpy(&v, w.data() + at, 4);
    return v;
}

// Where a double aligns to 8, the host puts d at 8 and takes 16 bytes, while the wire puts it at 4
// and takes 12.
struct Padded {
    int32_t i;
    double d;
};

// offsetof and sizeof make the layout follow the compiler's own padding. A failed ASSERT leaves
// just this helper, and the calling test goes on.
void register_padded()
{
    ASSERT_EQ(AddFieldToStruct("Padded", offsetof(Padded, i), 1, FMT_INT32, "i"), 0);
    ASSERT_EQ(AddFieldToStruct("Padded", offsetof(Padded, d), 1, FMT_DOUBLE, "d"), 0);
    ASSERT_EQ(SealTaggedStruct("Padded", sizeof(Padded), 1), 0);
}

TEST_F(Swap, PaddedLayoutRoundTrip)
{
    register_padded();
    ASSERT_EQ(GetStructSize("Padded"), 12);
    Padded in[3] = {{1, 1.5}, {2, -2.25}, {3, 1e300}};
    std::vector<uint8_t> wire(36);
    // The driver returns the number of records converted, plus one when the direction is not 0:
    // three records give 4 with 1 or -1, and 3 with 0. Positive directions pack, while 0 and -1
    // unpack.
    EXPECT_EQ(_taggedStructSwap("Padded", nullptr, wire.data(), 36, in, 1, 3, sizeof(Padded)), 4);
    EXPECT_EQ(i32_at(wire, 12), 2);
    double d;
    std::memcpy(&d, wire.data() + 12 + 4, 8);
    EXPECT_EQ(d, -2.25);
    Padded out[3] = {};
    EXPECT_EQ(_taggedStructSwap("Padded", nullptr, wire.data(), 36, out, 0, 3, sizeof(Padded)), 3);
    EXPECT_EQ(_taggedStructSwap("Padded", nullptr, wire.data(), 36, out, -1, 3, sizeof(Padded)), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].i, in[i].i);
        EXPECT_EQ(out[i].d, in[i].d);
    }
    // One record through the field list itself.
    Padded one{};
    // Here the result is the bytes used, not a record count. Offset 24 is the third record, after
    // two of 12 bytes.
    EXPECT_EQ(_structSwap(findstruct("Padded")->fields, wire.data(), 36, 24, nullptr, &one, 0), 12);
    EXPECT_EQ(one.d, 1e300);
}

TEST_F(Swap, FieldsInAnyHostOrder)
{
    // Declared double first (host 8), then two INT16 (host 0 and 2), then
    // the INT32 at host 4: the wire keeps the order of declaration.
    ASSERT_EQ(AddFieldToStruct("Order", 8, 1, FMT_DOUBLE, "d"), 0);
    ASSERT_EQ(AddFieldToStruct("Order", 0, 2, FMT_INT16, "s"), 0);
    ASSERT_EQ(AddFieldToStruct("Order", 4, 1, FMT_INT32, "i"), 0);
    ASSERT_EQ(SealTaggedStruct("Order", 16, 1), 0);
    struct Host {
        int16_t s[2];
        int32_t i;
        double d;
    };
    const Host in[2] = {{{1, 2}, 3, 4.5}, {{-1, -2}, -3, -4.5}};
    uint8_t wire[32];
    // The host pointer is not const because unpacking writes through it; packing only reads, so
    // the cast leaves the input intact.
    ASSERT_EQ(_taggedStructSwap("Order", nullptr, wire, 32, const_cast<Host*>(in), 1, 2, sizeof(Host)), 3);
    double d;
    std::memcpy(&d, wire + 16, 8);
    EXPECT_EQ(d, -4.5);
    int16_t s1;
    // On the wire a record holds d at 0, s at 8 and i at 12, so s[1] of the second record lies at
    // 16 + 10.
    std::memcpy(&s1, wire + 16 + 10, 2);
    EXPECT_EQ(s1, -2);
    Host out[2] = {};
    ASSERT_EQ(_taggedStructSwap("Order", nullptr, wire, 32, out, 0, 2, sizeof(Host)), 2);
    // Comparing raw memory works because this struct has no padding: 4 + 4 + 8 bytes.
    EXPECT_EQ(std::memcmp(out, in, sizeof out), 0);
}

TEST_F(Swap, DriverRefusals)
{
    register_padded();
    Padded host[1];
    uint8_t wire[12];
    // A record count of zero and a host stride of zero are refused alike, before any conversion.
    EXPECT_EQ(_taggedStructSwap("Padded", nullptr, wire, 12, host, 1, 0, sizeof(Padded)), -37);
    EXPECT_EQ(_taggedStructSwap("Padded", nullptr, wire, 12, host, 1, 1, 0), -37);
    EXPECT_EQ(_taggedStructSwap("Nope", nullptr, wire, 12, host, 1, 1, sizeof(Padded)), -12);
    // One byte short of a 12-byte record gives -25 when packing and -103 when unpacking, so the
    // code tells which side failed.
    EXPECT_EQ(_taggedStructSwap("Padded", nullptr, wire, 11, host, 1, 1, sizeof(Padded)), -25);
    EXPECT_EQ(_taggedStructSwap("Padded", nullptr, wire, 11, host, 0, 1, sizeof(Padded)), -103);
    // A null field list is no error in itself and returns the three records asked for, but the
    // count is still checked, as the next call shows.
    EXPECT_EQ(_systemStructSwap(nullptr, wire, 12, host, 0, 3, 4), 3);
    EXPECT_EQ(_systemStructSwap(nullptr, wire, 12, host, 0, 0, 4), -37);
}

TEST_F(Swap, BlittableLayoutIsCopiedWhole)
{
    ASSERT_EQ(AddFieldToStruct("Flat", 0, 2, FMT_INT32, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("Flat", 8, 1, FMT_DOUBLE, "b"), 0);
    // Wire and host offsets agree and the record has no gap, 8 + 8 = 16, so a run of records can
    // be copied in one piece.
    ASSERT_EQ(SealTaggedStruct("Flat", 16, 1), 0);
    std::vector<uint8_t> host(16 * 100), wire(16 * 100), back(16 * 100);
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(_taggedStructSwap("Flat", nullptr, wire.data(), 1600, host.data(), 1, 100, 16), 101);
    EXPECT_EQ(wire, host);
    EXPECT_EQ(_taggedStructSwap("Flat", nullptr, wire.data(), 1600, back.data(), 0, 100, 16), 100);
    EXPECT_EQ(back, host);
    // A wider host stride copies record by record.
    std::vector<uint8_t> spaced(24 * 100);
    EXPECT_EQ(_taggedStructSwap("Flat", nullptr, wire.data(), 1600, spaced.data(), 0, 100, 24), 100);
    // The last record starts at 24 * 99 in the host array but at 16 * 99 on the wire, so a single
    // block copy would misplace it.
    EXPECT_EQ(std::memcmp(spaced.data() + 24 * 99, host.data() + 16 * 99, 16), 0);
}

TEST_F(Swap, NestedAndBooleanFields)
{
    struct Inner {
        int16_t a;
        int32_t b;
    };
    struct Outer {
        uint8_t flags[3];
        Inner items[2];
        float f;
    };
    // Inner has to be registered first, because a field that names an unknown nested tag is
    // refused.
    ASSERT_EQ(AddFieldToStruct("Inner", offsetof(Inner, a), 1, FMT_INT16, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("Inner", offsetof(Inner, b), 1, FMT_INT32, "b"), 0);
    ASSERT_EQ(SealTaggedStruct("Inner", sizeof(Inner), 1), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", offsetof(Outer, flags), 3, FMT_BOOLEAN, "flags"), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", offsetof(Outer, items), 2, FMT_STRUCT, "<Inner>items"), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", offsetof(Outer, f), 1, FMT_FLOAT, "f"), 0);
    ASSERT_EQ(SealTaggedStruct("Outer", sizeof(Outer), 1), 0);
    // Three booleans take 4 wire bytes each, two Inner records 6 each without padding, and the
    // float 4, in all 28.
    ASSERT_EQ(GetStructSize("Outer"), 12 + 12 + 4);
    // The host keeps its flags in single bytes, so the converter has to step through them one byte
    // at a time; the wire form stays four bytes wide.
    SetMarshallBooleanAsByte(1);

    Outer in{};
    in.flags[0] = 1;
    in.flags[2] = 7;
    in.items[0] = {-3, 70000};
    in.items[1] = {4, -5};
    in.f = 2.5f;
    std::vector<uint8_t> wire(28);
    EXPECT_EQ(_structSwap(findstruct("Outer")->fields, wire.data(), 28, 0, nullptr, &in, 1), 28);
    EXPECT_EQ(i32_at(wire, 0), 1);
    EXPECT_EQ(i32_at(wire, 4), 0);
    EXPECT_EQ(i32_at(wire, 8), 1) << "any non-zero host byte is true";
    int16_t a;
    // The second Inner begins 6 bytes after the first, its a at 18 and its b at 20.
    std::memcpy(&a, wire.data() + 12 + 6, 2);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(i32_at(wire, 12 + 8), -5);

    Outer out{};
    // A filled target shows that false is really written: flags[1] would otherwise keep 0x55.
    std::memset(&out, 0x55, sizeof out);
    EXPECT_EQ(_taggedStructSwap("Outer", nullptr, wire.data(), 28, &out, 0, 1, sizeof(Outer)), 1);
    EXPECT_EQ(out.flags[0], 1);
    EXPECT_EQ(out.flags[1], 0);
    EXPECT_EQ(out.flags[2], 1);
    EXPECT_EQ(out.items[0].a, -3);
    EXPECT_EQ(out.items[0].b, 70000);
    EXPECT_EQ(out.items[1].b, -5);
    EXPECT_EQ(out.f, 2.5f);
}

TEST_F(Swap, UnknownNestedTagIsNegative)
{
    StructField* fields = nullptr;
    // addtostruct takes the nested tag without looking it up, so the missing layout is noticed
    // only when a record is converted.
    ASSERT_EQ(addtostruct(&fields, 0, 1, FMT_STRUCT, "Gone", "g"), 0);
    uint8_t wire[64] = {};
    uint8_t host[64] = {};
    EXPECT_EQ(_structSwap(fields, wire, 64, 0, nullptr, host, 0), -62);
    // This list never entered the registry, so the test frees it itself.
    freeStruct(fields);

    ASSERT_EQ(AddFieldToStruct("Leaf", 0, 1, FMT_INT32, "v"), 0);
    ASSERT_EQ(AddFieldToStruct("Holder", 0, 1, FMT_STRUCT, "<Leaf>l"), 0);
    ASSERT_EQ(SealTaggedStruct("Holder", 4, 1), 0);
    // The nested layout goes away (a flushed remote definition).
    StructListEntry* leaf = findstruct("Leaf");
    // The five bytes include the terminating zero. Holder still names Leaf, and since no entry
    // carries that tag now, the lookup made during conversion fails.
    std::memcpy(leaf->tag, "Away", 5);
    EXPECT_EQ(_systemStructSwap(findstruct("Holder")->fields, wire, 64, host, 0, 1, 4), -62);
    EXPECT_EQ(_taggedStructSwap("Holder", nullptr, wire, 64, host, 1, 1, 4), -62);
}

// On the wire each text is an offset and a length, 8 bytes, so a record's fixed part is 4 + 2 * 8
// = 20 whatever the pointer size.
struct Texts {
    int32_t n;
    const char* text[2];
};

void register_texts()
{
    ASSERT_EQ(AddFieldToStruct("Texts", offsetof(Texts, n), 1, FMT_INT32, "n"), 0);
    ASSERT_EQ(AddFieldToStruct("Texts", offsetof(Texts, text), 2, FMT_STRING, "text"), 0);
    // The reserve of four records matters: it caps how many records one driver call converts.
    ASSERT_EQ(SealTaggedStruct("Texts", sizeof(Texts), 4), 0);
}

TEST_F(Swap, StringBodies)
{
    register_texts();
    ASSERT_EQ(GetStructSize("Texts"), 4 + 16);
    Texts in{7, {"alpha", "be"}};
    std::vector<uint8_t> wire(200, 0xEE);
    // The cursor says where the next body goes and comes back behind the last one. Lengths count
    // the terminating zero, so "alpha" takes 100 to 105, "be" takes 106 to 108, and the cursor
    // ends at 109.
    int32_t body = 100;
    // The result adds the 9 body bytes to the 20 fixed ones, although the bodies start at 100 and
    // leave a gap.
    EXPECT_EQ(_structSwap(findstruct("Texts")->fields, wire.data(), 200, 0, &body, &in, 1), 4 + 16 + 6 + 3);
    EXPECT_EQ(body, 109);
    EXPECT_EQ(i32_at(wire, 4), 100);
    EXPECT_EQ(i32_at(wire, 8), 6);
    EXPECT_EQ(i32_at(wire, 12), 106);
    EXPECT_EQ(i32_at(wire, 16), 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(wire.data() + 100), "alpha");
    EXPECT_STREQ(reinterpret_cast<const char*>(wire.data() + 106), "be");

    Texts out{};
    EXPECT_EQ(_structSwap(findstruct("Texts")->fields, wire.data(), 200, 0, nullptr, &out, 0), 29);
    EXPECT_EQ(out.n, 7);
    // Unpacking does not copy a text but points into the wire buffer, so the buffer must outlive
    // the record.
    EXPECT_EQ(out.text[0], reinterpret_cast<const char*>(wire.data() + 100));
    EXPECT_STREQ(out.text[1], "be");

    // Through the driver: bodies follow the fixed parts of all records, and
    // a missing text goes out as the empty text.
    Texts two[2] = {{1, {"x", nullptr}}, {2, {"yz", ""}}};
    // Two fixed parts take 40 bytes. The bodies then take 2 for "x", 1 for the missing text, 3 for
    // "yz" and 1 for the empty one.
    std::vector<uint8_t> w2(40 + 2 + 1 + 3 + 1);
    EXPECT_EQ(_taggedStructSwap("Texts", nullptr, w2.data(), static_cast<int>(w2.size()), two, 1, 2, sizeof(Texts)), 3);
    EXPECT_EQ(i32_at(w2, 4), 40);
    EXPECT_EQ(i32_at(w2, 12), 42);
    EXPECT_EQ(i32_at(w2, 16), 1);
    // The second record starts at 20 and its first text header at 24. Its body follows "x" at 40
    // and the empty text at 42.
    EXPECT_EQ(i32_at(w2, 20 + 4), 43);
    Texts back[2] = {};
    EXPECT_EQ(_taggedStructSwap("Texts", nullptr, w2.data(), static_cast<int>(w2.size()), back, -1, 2, sizeof(Texts)),
              3);
    EXPECT_STREQ(back[0].text[1], "");
    EXPECT_STREQ(back[1].text[0], "yz");
    // Any packing direction places the bodies after the fixed parts.
    std::vector<uint8_t> w3(w2.size());
    EXPECT_EQ(_taggedStructSwap("Texts", nullptr, w3.data(), static_cast<int>(w3.size()), two, 2, 2, sizeof(Texts)), 3);
    EXPECT_EQ(w3, w2);
    // Packing into a buffer without room for the bodies stops.
    EXPECT_EQ(_taggedStructSwap("Texts", nullptr, w3.data(), 44, two, 1, 2, sizeof(Texts)), -25);
}

TEST_F(Swap, MalformedBodiesStopTheUnpacking)
{
    register_texts();
    const StructField* fields = findstruct("Texts")->fields;
    std::vector<uint8_t> wire(64, 0);
    auto put = [&](size_t at, int32_t v) { std::memcpy(wire.data() + at, &v, 4); };
    struct Case {
        const char* what;
        int32_t offset1, length1;
        int length;
    };
    // The offset and length of the second text vary. In the first case 60 + 8 passes the end at
    // 64; in the third the length covers bytes 42 to 44, which are letters with no zero among
    // them.
    const Case cases[] = {
        {"body past the end", 60, 8, 64},
        {"negative offset", -4, 2, 64},
        {"negative length", 40, -1, 64},
        {"no zero inside the length", 42, 3, 64},
        {"empty body", 40, 0, 64},
        {"element header past the end", 40, 2, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fill comes first because it wipes the buffer, and letters rather than zeros ensure
        // that no stray byte ends a text. The first text is then made valid: offset 40, length 2,
        // zero at 41.
        std::fill(wire.begin(), wire.end(), 'a');
        put(4, 40);
        put(8, 2);
        wire[41] = 0;
        put(12, c.offset1);
        put(16, c.length1);
        Texts out{};
        // The marker shows that a refused body leaves the host's pointer as it was.
        out.text[1] = "untouched";
        EXPECT_EQ(_structSwap(fields, wire.data(), c.length, 0, nullptr, &out, 0), -103);
        EXPECT_EQ(_taggedStructSwap("Texts", nullptr, wire.data(), c.length, &out, 0, 1, sizeof(Texts)), -103);
        EXPECT_STREQ(out.text[1], "untouched");
    }
}

TEST_F(Swap, SpectrumAndImageBodies)
{
    struct Rec {
        ASpectrumRecord spec;
        GSpectrumRecord gs;
        ImageRecord img;
    };
    ASSERT_EQ(AddFieldToStruct("Bodies", offsetof(Rec, spec), 1, FMT_ASPECTRUM, "spec"), 0);
    ASSERT_EQ(AddFieldToStruct("Bodies", offsetof(Rec, gs), 1, FMT_GSPECTRUM, "gs"), 0);
    ASSERT_EQ(AddFieldToStruct("Bodies", offsetof(Rec, img), 1, FMT_IMAGE, "img"), 0);
    ASSERT_EQ(SealTaggedStruct("Bodies", sizeof(Rec), 1), 0);
    // Each fixed part is a header plus 8 bytes for the body's offset and length: 96, 244 and 188
    // bytes of header.
    const int fixed = 104 + 252 + 196;
    ASSERT_EQ(GetStructSize("Bodies"), fixed);

    float floats[10];
    for (int i = 0; i < 10; ++i) floats[i] = static_cast<float>(i) + 0.5f;
    float gfloats[6] = {1, 2, 3, 4, 5, 6};
    uint8_t pixels[5] = {9, 8, 7, 6, 5};
    Rec in{};
    std::strcpy(in.spec.hdr.comment, "spectrum");
    in.spec.hdr.inc = 0.25f;
    // When packing, the size counts elements: 10 floats here, hence the 40 body bytes reserved
    // below.
    in.spec.bufferSize = 10;
    in.spec.data = floats;
    in.gs.hdr.groups = 3;
    in.gs.bufferSize = 6;
    in.gs.data = gfloats;
    in.img.hdr.aoiWidth = 5;
    in.img.bufferSize = 5;
    in.img.data = pixels;
    std::vector<uint8_t> wire(fixed + 40 + 24 + 5);
    const int size = static_cast<int>(wire.size());
    ASSERT_EQ(_taggedStructSwap("Bodies", nullptr, wire.data(), size, &in, 1, 1, sizeof(Rec)), 2);
    // ASPECTRUM: header, then body offset and length (10 floats = 40 bytes).
    EXPECT_STREQ(reinterpret_cast<const char*>(wire.data()), "spectrum");
    EXPECT_EQ(i32_at(wire, 96 + 4), 40);

    // Unpacking: the ASPECTRUM body stays in the wire buffer and its size
    // comes back as the body's bytes; GSPECTRUM and IMAGE bodies are copied
    // into the host's buffers, at most their size in elements.
    float gout[4] = {};
    uint8_t pout[16] = {};
    Rec out{};
    // The caller supplies these buffers and their capacities before the call. GSPECTRUM gets room
    // for 4 of the 6 floats sent, so the copy has to stop there.
    out.gs.bufferSize = 4;
    out.gs.data = gout;
    out.img.bufferSize = 16;
    out.img.data = pout;
    ASSERT_EQ(_taggedStructSwap("Bodies", nullptr, wire.data(), size, &out, -1, 1, sizeof(Rec)), 2);
    EXPECT_EQ(out.spec.bufferSize, 40);
    EXPECT_STREQ(out.spec.hdr.comment, "spectrum");
    EXPECT_EQ(out.spec.hdr.inc, 0.25f);
    // The body pointer leads into the wire buffer, so wire has to stay alive through the second
    // packing below.
    ASSERT_GE(reinterpret_cast<uint8_t*>(out.spec.data), wire.data());
    EXPECT_EQ(std::memcmp(out.spec.data, floats, 40), 0);
    EXPECT_EQ(out.gs.hdr.groups, 3);
    EXPECT_EQ(out.gs.bufferSize, 4);
    EXPECT_EQ(gout[3], 4.0f);
    EXPECT_EQ(out.img.hdr.aoiWidth, 5);
    EXPECT_EQ(std::memcmp(pout, pixels, 5), 0);
    // The image sent has 5 bytes, so the rest of the 16-byte buffer keeps its zeros.
    EXPECT_EQ(pout[5], 0);

    // Packing the unpacked record again, its size counting floats once
    // more, reads exactly the 40 body bytes.
    std::vector<uint8_t> again(wire.size());
    // Unpacking left 40 here, a byte count. Packing would take it as 40 floats and read 160 bytes,
    // so it is set back to 10.
    out.spec.bufferSize = 10;
    out.gs.bufferSize = 6;
    out.gs.data = gfloats;
    out.img.bufferSize = 5;
    out.img.data = pixels;
    ASSERT_EQ(_taggedStructSwap("Bodies", nullptr, again.data(), size, &out, 1, 1, sizeof(Rec)), 2);
    EXPECT_EQ(again, wire);
}

TEST_F(Swap, VariableLayoutsAreBoundByTheirReserve)
{
    register_texts();
    Texts in[6] = {};
    for (auto& t : in) t = {1, {"a", "b"}};
    // The buffer has room for all six records and their bodies, so it is the reserve that ends the
    // conversion. Four records and the one added for packing make the 5 returned.
    std::vector<uint8_t> wire(6 * 20 + 6 * 4);
    // Four reserved: four records are converted.
    EXPECT_EQ(_taggedStructSwap("Texts", nullptr, wire.data(), static_cast<int>(wire.size()), in, 1, 6, sizeof(Texts)),
              5);
}

TEST_F(Swap, SystemLayoutsByTheirHandles)
{
    // The handles used below are set up by this call, so it has to come first.
    ASSERT_EQ(initControlStructs(), 0);
    // CLNQS: 56 bytes in memory, 54 on the wire.
    uint8_t host[56];
    for (int i = 0; i < 56; ++i) host[i] = static_cast<uint8_t>(i);
    uint8_t wire[54];
    EXPECT_EQ(_systemStructSwap(LClientQueryStructStruct, wire, 54, host, 1, 1, 56), 2);
    EXPECT_EQ(wire[33], 33);
    EXPECT_EQ(wire[34], 36) << "the family moves down two bytes";
    EXPECT_EQ(wire[53], 55);
    uint8_t back[56] = {};
    EXPECT_EQ(_systemStructSwap(LClientQueryStructStruct, wire, 54, back, 0, 1, 56), 1);
    EXPECT_EQ(std::memcmp(back + 36, host + 36, 20), 0);
    EXPECT_EQ(back[34], 0) << "padding untouched";
    // Untagged lists have no owner: nothing is converted.
    EXPECT_EQ(_systemStructSwap(ReqHdrStructStruct, wire, 54, host, 1, 1, 48), 0);
    // They go through _structSwap record by record.
    uint8_t state[148] = {};
    int32_t now = 12345;
    // Host offset 136 becomes 134 on the wire because two bytes of padding before it are dropped,
    // which also takes 148 bytes to 146.
    std::memcpy(state + 136, &now, 4);
    uint8_t packed[146] = {};
    EXPECT_EQ(_structSwap(ServerStateStructStruct, packed, 146, 0, nullptr, state, 1), 146);
    int32_t got;
    std::memcpy(&got, packed + 134, 4);
    EXPECT_EQ(got, 12345);
}

// Long runs go through the wide path where the processor has one; every
// element, the ones past the last whole step included, is reversed once.
TEST_F(Swap, LongRunsReverseEveryElement)
{
    for (const auto& [format, width] : {std::pair{FMT_DOUBLE, 8}, std::pair{FMT_FLOAT, 4}}) {
        // The odd counts leave elements over after wide steps, so the code that handles the
        // remainder runs too.
        for (int count : {64, 67, 1000, 1031}) {
            // The three extra bytes leave one guard before the run and two after it, so a write
            // outside the elements shows.
            std::vector<uint8_t> bytes(static_cast<size_t>(count) * width + 3);
            // Neighbouring bytes differ, and a value comes back only after 256 bytes, so a
            // misplaced byte is noticed.
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
            const std::vector<uint8_t> before = bytes;
            // Unaligned on purpose: the wire buffer need not be.
            EXPECT_EQ(_swapBytes(bytes.data() + 1, count, format, 1), 0);
            EXPECT_EQ(bytes[0], before[0]);
            for (int e = 0; e < count; ++e)
                for (int b = 0; b < width; ++b)
                    ASSERT_EQ(bytes[1 + e * width + b], before[1 + e * width + width - 1 - b])
                        << "format " << format << ", count " << count << ", element " << e;
            EXPECT_EQ(bytes[1 + static_cast<size_t>(count) * width], before[1 + static_cast<size_t>(count) * width]);
        }
    }
}

TEST_F(Swap, ByteReversal)
{
    double d[2] = {1.0, -2.0};
    uint8_t before[16];
    std::memcpy(before, d, 16);
    EXPECT_EQ(_swapBytes(d, 2, FMT_DOUBLE, 1), 0);
    const auto* after = reinterpret_cast<const uint8_t*>(d);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(after[i], before[7 - i]);
        EXPECT_EQ(after[8 + i], before[15 - i]);
    }
    int16_t s[2] = {0x0102, 0x0304};
    // INT16 is accepted and reports success, yet the value stays as it was.
    EXPECT_EQ(_swapBytes(s, 2, FMT_INT16, 1), 0);
    EXPECT_EQ(s[0], 0x0102);
    uint8_t name64[64] = {1, 2, 3, 4};
    // A plain name format returns 2 and leaves the text alone, and so does a number that is no
    // known format. A known format plus 256 is not reduced to that format here.
    EXPECT_EQ(_swapBytes(name64, 1, FMT_NAME64, 1), 2);
    EXPECT_EQ(name64[0], 1);
    EXPECT_EQ(_swapBytes(name64, 1, 578, 1), 2);
    EXPECT_EQ(_swapBytes(name64, 1, FMT_FLOAT + 256, 1), 2);

    struct Case {
        int format, element;
        // Lists the numeric parts of one element, each to be reversed on its own; bytes outside
        // them, such as a name, must stay.
        std::vector<std::pair<int, int>> parts; // offset, width
    };
    const Case cases[] = {
        {FMT_NAME16I, 20, {{16, 4}}},
        {FMT_NAME16FLTINT, 24, {{16, 4}, {20, 4}}},
        {FMT_USTRING, 96, {{0, 4}, {4, 4}, {8, 4}, {12, 4}}},
        {FMT_NAME64DBLDBLDBL, 88, {{64, 8}, {72, 8}, {80, 8}}},
        {FMT_NAME64TIME, 72, {{64, 8}}},
        {FMT_INTFLTINT, 12, {{0, 4}, {4, 4}, {8, 4}}},
        {FMT_ASPECTRUM, 104, {{96, 4}, {100, 4}}},
        {FMT_AIMAGE, 196, {{188, 4}, {192, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Two elements are used so that the step from one to the next is tested as well as the
        // offsets within.
        std::vector<uint8_t> buf(2 * static_cast<size_t>(c.element));
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i);
        std::vector<uint8_t> expect = buf;
        for (int e = 0; e < 2; ++e)
            for (auto [off, width] : c.parts) std::reverse(expect.begin() + e * c.element + off,
                                                           expect.begin() + e * c.element + off + width);
        EXPECT_EQ(_swapBytes(buf.data(), 2, c.format, 0), 0);
        EXPECT_EQ(buf, expect);
    }
    // SPECTRUM: the header stays, count floats after it are reversed.
    std::vector<uint8_t> spec(96 + 8);
    for (size_t i = 0; i < spec.size(); ++i) spec[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(_swapBytes(spec.data(), 2, FMT_SPECTRUM, 0), 0);
    EXPECT_EQ(spec[0], 0);
    // Each byte holds its own index, so the float at 96 to 99 reads 99 first once reversed.
    EXPECT_EQ(spec[96], 99);
    EXPECT_EQ(spec[100], 103);
    // GSPECTRUM: count is the record's length in bytes.
    std::vector<uint8_t> gs(244 + 8);
    for (size_t i = 0; i < gs.size(); ++i) gs[i] = static_cast<uint8_t>(i);
    // A header of 244 bytes and two floats make 252. Passing 2, as for SPECTRUM, would mean a
    // length of two bytes.
    EXPECT_EQ(_swapBytes(gs.data(), 252, FMT_GSPECTRUM, 0), 0);
    EXPECT_EQ(gs[243], 243);
    EXPECT_EQ(gs[244], 247);
    EXPECT_EQ(gs[251], 248);
}

TEST_F(Swap, MemrevAndHistoryCopy)
{
    uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(memrev(four, 4), four);
    EXPECT_EQ(four[0], 4);
    EXPECT_EQ(four[3], 1);
    uint8_t one[1] = {9};
    memrev(one, 1);
    EXPECT_EQ(one[0], 9);
    uint8_t five[5] = {1, 2, 3, 4, 5};
    memrev(five, 5);
    // With an odd length the middle byte stays where it is.
    EXPECT_EQ(five[2], 3);
    EXPECT_EQ(five[4], 1);

    const char source[8] = "history";
    char target[8] = {};
    // Format names are matched without case, and the eight bytes are copied as they are. STRUCT
    // and HISTORY are refused as formats with 2, an unregistered tag with 62.
    EXPECT_EQ(cfHistorySwap("float", source, target, 0, 8), 0);
    EXPECT_STREQ(target, "history");
    EXPECT_EQ(cfHistorySwap("STRUCT", source, target, 0, 8), 2);
    EXPECT_EQ(cfHistorySwap("HISTORY", source, target, 0, 8), 2);
    EXPECT_EQ(cfHistorySwap("NoTag", source, target, 0, 8), 62);
    ASSERT_EQ(AddFieldToStruct("HistRec", 0, 2, FMT_INT32, "v"), 0);
    // Clearing the target keeps the earlier copy from passing for this one.
    std::memset(target, 0, sizeof target);
    EXPECT_EQ(cfHistorySwap("HistRec", source, target, 0, 8), 0);
    EXPECT_STREQ(target, "history");
}

} // namespace

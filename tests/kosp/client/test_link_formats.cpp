// Link data by format: the sizes a request names, the wire form of inputs
// and the delivery of arrived bytes into the caller's buffers, which never
// reaches past what the caller gave.
#include "kosp/client/link_formats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/client_support.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/struct_registry.h"
#include "format_fixtures.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::descriptor;
using kosp::test::Named;
using kosp::test::Padded;

namespace {

// A link record outside the table, of server "SRV" in context "CTX".
struct Link {
    ConTblEntry e{};
    Link(int format, const char* tag, uint32_t sizeOut, void* data, uint32_t bufferSize)
    {
        std::strcpy(e.context, "CTX");
        std::strcpy(e.expName, "SRV");
        e.formatOut = static_cast<int16_t>(format);
        kosp::detail::copy_fixed(e.strTagOut, sizeof e.strTagOut, tag);
        e.sizeOut = sizeOut;
        e.dataOut = data;
        e.outBufferSize = bufferSize;
    }
    ~Link()
    {
        free(e.varBuffer);
        free(e.blockMap);
        free(e.assemblyBuffer);
    }
    int deliver(const void* wire, int length)
    {
        return prepIncomingData(e.dataOut, static_cast<const char*>(wire), static_cast<int>(e.outBufferSize), length,
                                e.formatOut, 0, &e);
    }
};

class LinkFormats : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_EQ(test::registerFormatFixtures(), 0);
    }
    static DTYPE tagged(void* data, int count, int format, const char* tag)
    {
        DTYPE d = descriptor(data, count, format);
        kosp::detail::copy_fixed(d.tag, sizeof d.tag, tag);
        return d;
    }
    // The wire form of an input, as a request carries it.
    static std::vector<char> wireOf(const DTYPE& in)
    {
        const LinkDataSize size = linkInputSize(&in, "/CTX/SRV");
        EXPECT_EQ(size.code, 0);
        int code = -1;
        char* packed = cpyInputDataBytes(&in, size.bytes, "/CTX/SRV", &code);
        EXPECT_EQ(code, 0);
        std::vector<char> wire(packed, packed + size.bytes);
        free(packed);
        return wire;
    }
};

TEST_F(LinkFormats, RequestSizesByFormat)
{
    char any[8];
    struct Case {
        DTYPE d;
        int64_t outBytes, outCount, inBytes, inCount;
        int code;
    } cases[] = {
        {descriptor(any, 3, FMT_INT32), 12, 3, 12, 3, 0},
        {tagged(any, 2, FMT_STRUCT, "Padded"), 2 * 24, 2 * 13, 2 * 13, 2 * 13, 0},
        {tagged(any, 2, FMT_STRUCT, "Unknown"), 2, 2, 2, 2, 0},   // an unregistered tag counts bytes
        {tagged(any, 3, FMT_HISTORY, "double"), 3 * 24, 3 * 24, 3 * 24, 3 * 24, 0},
        {tagged(any, 4, FMT_MDA, "float"), 376 + 16, 4, 376 + 16, 4, 0},
        {tagged(any, 1, FMT_HISTORY, "Unknown"), 0, 0, 0, 0, 62},
        {tagged(any, 1, FMT_MDA, "STRUCT"), 0, 0, 0, 0, 2},
        {descriptor(any, 1, FMT_NULL), 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.d.format) + " " + c.d.tag);
        const LinkDataSize out = linkOutputSize(&c.d, "/CTX/SRV");
        const LinkDataSize in = linkInputSize(&c.d, "/CTX/SRV");
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(in.code, c.code);
        if (c.code != 0) continue;
        EXPECT_EQ(out.bytes, c.outBytes);
        EXPECT_EQ(out.wireCount, c.outCount);
        EXPECT_EQ(in.bytes, c.inBytes);
        EXPECT_EQ(in.wireCount, c.inCount);
    }
    // An adjustable-length output asks for wire room and keeps its count
    // in the tag.
    const DTYPE texts = adjustableOutputDescriptor(descriptor(any, 3, FMT_STRING));
    EXPECT_EQ(texts.elementCount, 3 * (128 + 8));
    EXPECT_STREQ(texts.tag, "3");
}

TEST_F(LinkFormats, InputsWithBodiesGoOutWhole)
{
    // MDA: the 376-byte header, then the values the record points to.
    float values[3] = {1, 2, 3};
    MdaRecord mda{};
    std::strcpy(mda.name, "grid");
    mda.data = values;
    const std::vector<char> array = wireOf(tagged(&mda, 3, FMT_MDA, "float"));
    ASSERT_EQ(array.size(), 376u + 12);
    EXPECT_STREQ(array.data(), "grid");
    EXPECT_EQ(std::memcmp(array.data() + 376, values, 12), 0);

    // IMAGE: the header, then the body as far as the record's body size;
    // the rest of the asked size stays zero.
    uint8_t pixels[2] = {9, 8};
    ImageRecord image{};
    image.hdr.frameNumber = 3;
    image.bufferSize = 2;
    image.data = pixels;
    const std::vector<char> frame = wireOf(descriptor(&image, 4, FMT_IMAGE));
    ASSERT_EQ(frame.size(), 188u + 4);
    EXPECT_EQ(std::memcmp(frame.data(), &image.hdr, 188), 0);
    EXPECT_EQ(frame[188], 9);
    EXPECT_EQ(frame[189], 8);
    EXPECT_EQ(frame[191], 0);
}

TEST_F(LinkFormats, StructuresArriveInTheCallersLayout)
{
    Padded sent[2] = {{7, 1.5, {'x', 'y', 'z'}}, {-3, -2.25, {'a', 'b', 'c'}}};
    DTYPE in = tagged(sent, 2, FMT_STRUCT, "Padded");
    const std::vector<char> wire = wireOf(in);
    ASSERT_EQ(wire.size(), 26u);

    // Room for two: both records; room for one: the second never written.
    Padded got[3];
    std::memset(got, 0x5a, sizeof got);
    Link two(FMT_STRUCT, "Padded", 26, got, 2 * sizeof(Padded));
    ASSERT_EQ(two.deliver(wire.data(), 26), 0);
    EXPECT_EQ(two.e.numValues, 2);
    EXPECT_EQ(got[0].a, 7);
    EXPECT_EQ(got[0].b, 1.5);
    EXPECT_EQ(std::memcmp(got[1].c, "abc", 3), 0);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&got[2])[0], 0x5a);

    std::memset(got, 0x5a, sizeof got);
    Link one(FMT_STRUCT, "Padded", 13, got, sizeof(Padded));
    ASSERT_EQ(one.deliver(wire.data(), 26), 0);
    EXPECT_EQ(one.e.numValues, 1);
    EXPECT_EQ(got[0].b, 1.5);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&got[1])[0], 0x5a);

    // A short answer: only whole records.
    ASSERT_EQ(two.deliver(wire.data(), 20), 0);
    EXPECT_EQ(two.e.numValues, 1);
}

TEST_F(LinkFormats, StructureTextsPointIntoTheLinksBuffer)
{
    char alpha[] = "alpha";
    char beta[] = "beta";
    Named sent[2] = {{alpha, 1}, {beta, 2}};
    std::vector<char> wire = wireOf(tagged(sent, 2, FMT_STRUCT, "Named"));
    ASSERT_EQ(wire.size(), 2u * 12 + 6 + 5);
    Named got[2]{};
    Link link(FMT_STRUCT, "Named", 24, got, sizeof got);
    ASSERT_EQ(link.deliver(wire.data(), static_cast<int>(wire.size())), 0);
    // The arrived bytes are gone; the texts stay with the link.
    std::fill(wire.begin(), wire.end(), 0);
    EXPECT_STREQ(got[0].name, "alpha");
    EXPECT_STREQ(got[1].name, "beta");
    EXPECT_EQ(got[1].value, 2);
    EXPECT_GE(got[0].name, link.e.varBuffer);
    EXPECT_LT(got[1].name, link.e.varBuffer + link.e.varBufferSize);
}

TEST_F(LinkFormats, TextListsFlattenAndComeBack)
{
    const char* texts[] = {"a", "bb", ""};
    DTYPE in = descriptor(texts, 3, FMT_STRING);
    DTYPE* flat = remapAdjustableInputData(&in);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->elementCount, 6);
    EXPECT_STREQ(flat->tag, "3");
    std::vector<char> wire(static_cast<char*>(flat->data), static_cast<char*>(flat->data) + 6);
    free(flat->data);

    for (int format : {FMT_STRING, FMT_KEYVALUE}) {
        // Room for two pointers: the third text is not handed out.
        char* got[3] = {nullptr, nullptr, nullptr};
        const DTYPE out = adjustableOutputDescriptor(descriptor(got, 2, format));
        Link link(format, out.tag, static_cast<uint32_t>(out.elementCount), got,
                  static_cast<uint32_t>(out.elementCount));
        ASSERT_EQ(link.deliver(wire.data(), 6), 0);
        EXPECT_EQ(link.e.numValues, 2);
        EXPECT_STREQ(got[0], "a");
        EXPECT_STREQ(got[1], "bb");
        EXPECT_EQ(got[2], nullptr);
    }
    // An unterminated last text ends inside the link's buffer.
    char* got[2] = {nullptr, nullptr};
    Link link(FMT_STRING, "2", 272, got, 272);
    ASSERT_EQ(link.deliver("ab\0cd", 5), 0);
    EXPECT_EQ(link.e.numValues, 2);
    EXPECT_STREQ(got[1], "cd");
}

TEST_F(LinkFormats, VolatileLinksGrowOnlyTheirOwnBuffers)
{
    char* got[2] = {nullptr, nullptr};
    Link texts(FMT_STRING, "2", 272, got, 272);
    texts.e.numBlocks = 3;
    EXPECT_EQ(hasVolatileDataSize(&texts.e), 1);
    // An answer of five blocks: the wire size and the block map grow.
    ASSERT_EQ(assertBufferCapacity(&texts.e, 5, 1384, 1), 0);
    EXPECT_EQ(texts.e.sizeOut, 5u * 1384 + 192);
    EXPECT_EQ(texts.e.numBlocks, 5u);
    ASSERT_NE(texts.e.blockMap, nullptr);
    // Beyond 64 MiB the answer is refused.
    EXPECT_EQ(assertBufferCapacity(&texts.e, 30000, 1 << 20, 1), 25);
    // A link of fixed size (a name-server link) gets room for more blocks
    // only.
    ASSERT_EQ(assertBufferCapacity(&texts.e, 9, 1384, 0), 0);
    EXPECT_EQ(texts.e.sizeOut, 5u * 1384 + 192);
    EXPECT_EQ(texts.e.numBlocks, 9u);
    // The longer answer reaches the link's buffer; the caller still gets
    // two pointers.
    std::string wire;
    for (int i = 0; i < 400; ++i) wire += "text" + std::to_string(i) + '\0';
    ASSERT_GT(wire.size(), 272u);
    ASSERT_EQ(texts.deliver(wire.data(), static_cast<int>(wire.size())), 0);
    EXPECT_EQ(texts.e.numValues, 2);
    EXPECT_STREQ(got[1], "text1");
    // New texts behind the same pointers count as a change.
    char* before[2] = {got[0], got[1]};
    texts.e.lastData = reinterpret_cast<char*>(before);
    EXPECT_EQ(isOOT(&texts.e, 16), 1);
    texts.e.lastData = nullptr;

    Padded fixed{};
    Link padded(FMT_STRUCT, "Padded", 13, &fixed, sizeof fixed);
    EXPECT_EQ(hasVolatileDataSize(&padded.e), 0);
    Named named{};
    Link withTexts(FMT_STRUCT, "Named", 12, &named, sizeof named);
    EXPECT_EQ(hasVolatileDataSize(&withTexts.e), 1);
}

TEST_F(LinkFormats, SpectraAndImagesByTheirTables)
{
    float first[3] = {1, 2, 3};
    float second[1] = {9};
    ASpectrumRecord spectra[2]{};
    std::strcpy(spectra[0].hdr.comment, "one");
    spectra[0].bufferSize = 3;
    spectra[0].data = first;
    std::strcpy(spectra[1].hdr.comment, "two");
    spectra[1].bufferSize = 1;
    spectra[1].data = second;
    DTYPE in = descriptor(spectra, 2, FMT_ASPECTRUM);
    DTYPE* flat = remapAdjustableInputData(&in);
    ASSERT_NE(flat, nullptr);
    ASSERT_EQ(flat->elementCount, 2 * 104 + 16);
    std::vector<char> wire(static_cast<char*>(flat->data), static_cast<char*>(flat->data) + flat->elementCount);
    free(flat->data);

    ASpectrumRecord got[2]{};
    Link link(FMT_ASPECTRUM, "2", 40000, got, 40000);
    ASSERT_EQ(link.deliver(wire.data(), static_cast<int>(wire.size())), 0);
    EXPECT_EQ(link.e.numValues, 2);
    EXPECT_STREQ(got[1].hdr.comment, "two");
    ASSERT_EQ(got[0].bufferSize, 3);
    EXPECT_EQ(got[0].data[2], 3.0f);
    EXPECT_EQ(got[1].data[0], 9.0f);

    // A tag that asks for one record takes the table's first only.
    ASpectrumRecord one[2]{};
    Link single(FMT_ASPECTRUM, "1", 40000, one, 40000);
    ASSERT_EQ(single.deliver(wire.data(), static_cast<int>(wire.size())), 0);
    EXPECT_EQ(single.e.numValues, 1);
    EXPECT_STREQ(one[0].hdr.comment, "one");
    EXPECT_EQ(one[1].data, nullptr);

    // An entry whose data lies outside the answer ends the table.
    int32_t outside = 5000;
    std::memcpy(wire.data() + 104 + 96, &outside, 4);
    ASpectrumRecord again[2]{};
    link.e.dataOut = again;
    ASSERT_EQ(link.deliver(wire.data(), static_cast<int>(wire.size())), 0);
    EXPECT_EQ(link.e.numValues, 1);
    EXPECT_EQ(again[1].data, nullptr);

    // AIMAGE the same way, with 196-byte entries.
    uint8_t pixels[4] = {1, 2, 3, 4};
    ImageRecord image{};
    image.hdr.frameNumber = 12;
    image.bufferSize = 4;
    image.data = pixels;
    DTYPE img = descriptor(&image, 1, FMT_AIMAGE);
    flat = remapAdjustableInputData(&img);
    ASSERT_NE(flat, nullptr);
    ASSERT_EQ(flat->elementCount, 196 + 4);
    std::vector<char> frame(static_cast<char*>(flat->data), static_cast<char*>(flat->data) + flat->elementCount);
    free(flat->data);
    ImageRecord gotImage{};
    Link imageLink(FMT_AIMAGE, "1", 600000, &gotImage, 600000);
    ASSERT_EQ(imageLink.deliver(frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_EQ(gotImage.hdr.frameNumber, 12);
    ASSERT_EQ(gotImage.bufferSize, 4);
    EXPECT_EQ(gotImage.data[3], 4);
}

TEST_F(LinkFormats, BodiesStayInsideTheCallersBody)
{
    // IMAGE: the header into the record, the body as far as the record's
    // body size reaches.
    std::vector<char> wire(188 + 50);
    for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<char>(i);
    uint8_t body[12];
    std::memset(body, 0xee, sizeof body);
    ImageRecord record{};
    record.bufferSize = 10;
    record.data = body;
    Link image(FMT_IMAGE, "", 50, &record, 188 + 50);
    ASSERT_EQ(image.deliver(wire.data(), static_cast<int>(wire.size())), 0);
    EXPECT_EQ(image.e.numValues, 50);
    EXPECT_EQ(std::memcmp(&record.hdr, wire.data(), 188), 0);
    EXPECT_EQ(record.data, body);
    EXPECT_EQ(body[9], static_cast<uint8_t>(188 + 9));
    EXPECT_EQ(body[10], 0xee);
    // No body pointer: the header only.
    ImageRecord bare{};
    image.e.dataOut = &bare;
    ASSERT_EQ(image.deliver(wire.data(), static_cast<int>(wire.size())), 0);
    EXPECT_EQ(bare.data, nullptr);

    // A buffer given for the server's format is plain bytes, whatever
    // format the answer names.
    std::vector<char> any(100 + 8, 0x33);
    Link byServer(FMT_IMAGE, "", 50, any.data(), 100);
    byServer.e.reqFormatOut = FMT_DEFAULT;
    ASSERT_EQ(byServer.deliver(wire.data(), static_cast<int>(wire.size())), 0);
    EXPECT_EQ(any[99], wire[99]);
    EXPECT_EQ(any[100], 0x33);

    // MDA: the values into the array the record points to, as many as the
    // link asked for.
    MdaRecord mda{};
    double values[5] = {0, 0, 0, 0, -1};
    mda.data = values;
    std::vector<char> array(376 + 6 * 8);
    std::strcpy(array.data(), "grid");
    for (int i = 0; i < 6; ++i) {
        const double v = i + 0.5;
        std::memcpy(array.data() + 376 + 8 * i, &v, 8);
    }
    Link grid(FMT_MDA, "double", 4, &mda, 376 + 4 * 8);
    ASSERT_EQ(grid.deliver(array.data(), static_cast<int>(array.size())), 0);
    EXPECT_STREQ(mda.name, "grid");
    EXPECT_EQ(mda.data, values);
    EXPECT_EQ(values[3], 3.5);
    EXPECT_EQ(values[4], -1.0);
    EXPECT_EQ(grid.e.numValues, 6);
}

TEST_F(LinkFormats, DependentLinksCopyIntoTheirOwnBodies)
{
    // IMAGE: the header, and the body into the dependent's own body as far
    // as its body size reaches; its body pointer stays its own.
    uint8_t parentBody[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t childBody[6] = {};
    ImageRecord parentImage{}, childImage{};
    parentImage.hdr.frameNumber = 42;
    parentImage.bufferSize = 8;
    parentImage.data = parentBody;
    childImage.bufferSize = 4;
    childImage.data = childBody;
    Link parent(FMT_IMAGE, "", 8, &parentImage, 188 + 8);
    Link child(FMT_IMAGE, "", 8, &childImage, 188 + 8);
    child.e.parentLink = 1;
    parent.e.numValues = 8;
    ASSERT_EQ(copyDpdData(&child.e, &parent.e), 0);
    EXPECT_EQ(childImage.hdr.frameNumber, 42);
    EXPECT_EQ(childImage.data, childBody);
    EXPECT_EQ(childBody[3], 4);
    EXPECT_EQ(childBody[4], 0);
    EXPECT_EQ(child.e.numValues, 8);

    // MDA: the header, then as many values as the smaller link holds.
    double parentValues[4] = {1, 2, 3, 4};
    double childValues[3] = {};
    MdaRecord parentArray{}, childArray{};
    std::strcpy(parentArray.name, "grid");
    parentArray.data = parentValues;
    childArray.data = childValues;
    Link arrayParent(FMT_MDA, "double", 4, &parentArray, 376 + 32);
    Link arrayChild(FMT_MDA, "double", 2, &childArray, 376 + 16);
    arrayChild.e.parentLink = 1;
    ASSERT_EQ(copyDpdData(&arrayChild.e, &arrayParent.e), 0);
    EXPECT_STREQ(childArray.name, "grid");
    EXPECT_EQ(childArray.data, childValues);
    EXPECT_EQ(childValues[1], 2.0);
    EXPECT_EQ(childValues[2], 0.0);
}

TEST_F(LinkFormats, HistoryRecordsOfTheTaggedFormat)
{
    // double: 24-byte records; the room ends the copy.
    std::vector<char> wire(3 * 24, 1);
    std::vector<char> got(2 * 24 + 8, 0x22);
    Link doubles(FMT_HISTORY, "double", 2 * 24, got.data(), 2 * 24);
    ASSERT_EQ(doubles.deliver(wire.data(), static_cast<int>(wire.size())), 0);
    EXPECT_EQ(doubles.e.numValues, 2);
    EXPECT_EQ(got[47], 1);
    EXPECT_EQ(got[48], 0x22);

    // STRING: a 16-byte head and a terminated text each; an unterminated
    // one is left out.
    std::string texts = std::string(16, 'h') + "one" + '\0' + std::string(16, 'h') + "two" + '\0' +
                        std::string(16, 'h') + "cut";
    std::vector<char> records(400, 0);
    Link strings(FMT_HISTORY, "STRING", 400, records.data(), 400);
    ASSERT_EQ(strings.deliver(texts.data(), static_cast<int>(texts.size())), 0);
    EXPECT_EQ(strings.e.numValues, 2);
    EXPECT_STREQ(records.data() + 16 + 4 + 16, "two");

    // IMAGE frames: 204 bytes and the length at 200; a frame longer than
    // the rest ends the loop.
    std::vector<char> frames(2 * 204 + 8, 0);
    const int32_t eight = 8, huge = 1 << 20;
    std::memcpy(frames.data() + 200, &eight, 4);
    std::memcpy(frames.data() + 212 + 200, &huge, 4);
    std::vector<char> kept(1000, 0);
    Link images(FMT_HISTORY, "IMAGE", 1000, kept.data(), 1000);
    ASSERT_EQ(images.deliver(frames.data(), 212 + 204), 0);
    EXPECT_EQ(images.e.numValues, 1);
}

} // namespace

// The seed corpora of the fuzz targets that read values hold one input of
// every data type, so that fuzzing starts inside every type's reader: the
// value part of a message, the XDR result block and the frames of a
// message-queue reply. Each seed must still decode to its data type; with
// VARIM_WRITE_FUZZ_SEEDS=1 the test writes them afresh (after a change of
// a format or of the sample values).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/structured/sample_values.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/value_message.h"
#include "varim/structured/zmq_message.h"
#include "varim/transport/zmq_sync_client.h"
#include "varim/transport/zmq_writer.h"
#include "varim/values/eq_data.h"
#include "varim/values/xdr.h"

using namespace varim;

namespace {

using Bytes = std::vector<char>;

std::string corpus(const char* target) { return std::string(VARIM_SOURCE_DIR) + "/fuzz/corpus/" + target + "/"; }

// Every sample value, and an XYZS for the XDR target (the one type that
// has a wire form but no structure reader).
std::vector<std::pair<std::string, EqData>> values() {
    std::vector<std::pair<std::string, EqData>> result;
    for (const test::SampleValue& sample : test::sample_values()) {
        EqData v;
        v.set_timestamp(Timestamp::from_microseconds(1700000000123456));
        sample.build(v);
        result.emplace_back(sample.name, v);
    }
    static char location[] = "loc";
    EqData xyzs;
    xyzs.set_type(DATA_XYZS);
    xyzs.data_block()->data.u.d_xyzs = XYZS{-1, 1.0f, 2.0f, 3.0f, {sizeof location, location}};
    result.emplace_back("XYZS", xyzs);
    return result;
}

Bytes value_part(const EqData& v) {
    Bytes bytes;
    write_frame(bytes, v);
    return bytes;
}

// Input of the XDR target: a version byte (0: current form), then the block.
Bytes xdr_result(const EqData& v) {
    res_block result{*v.data_block()};
    const auto filter = reinterpret_cast<xdrproc_t>(xdr_res_block);
    Bytes bytes(1 + xdr_sizeof(filter, &result));
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data() + 1, static_cast<u_int>(bytes.size() - 1), XDR_ENCODE);
    EXPECT_TRUE(xdr_res_block(&xdrs, &result));
    xdr_destroy(&xdrs);
    return bytes;
}

// Input of the frames target: the frame count less one, the header frame's
// length (two bytes, little-endian), the header frame, the value frame.
Bytes reply_frames(const EqData& v) {
    ZmqMessageHeader header;
    header.type = ZmqTransactionType::reply;
    Bytes head;
    write_frame(head, header);
    const Bytes value = value_part(v);
    Bytes bytes(3 + head.size() + value.size());
    bytes[0] = 1;
    bytes[1] = static_cast<char>(head.size() & 0xFF);
    bytes[2] = static_cast<char>(head.size() >> 8);
    std::copy(head.begin(), head.end(), bytes.begin() + 3);
    std::copy(value.begin(), value.end(), bytes.begin() + 3 + static_cast<std::ptrdiff_t>(head.size()));
    return bytes;
}

int type_of_value_part(Bytes bytes) {
    Deserializer reader(tovik::span<char>(bytes.data(), bytes.size()));
    return read_value(reader).type();
}

int type_of_xdr_result(Bytes bytes) {
    res_block result{};
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data() + 1, static_cast<u_int>(bytes.size() - 1), XDR_DECODE);
    const bool ok = xdr_res_block(&xdrs, &result);
    xdr_destroy(&xdrs);
    const int type = ok ? result.data.data.type : -1;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block), &result);
    return type;
}

int type_of_reply_frames(const Bytes& bytes) {
    const std::size_t head = static_cast<unsigned char>(bytes[1]) | static_cast<std::size_t>(bytes[2]) << 8;
    ZmqFrames frames;
    frames.emplace_back(bytes.data() + 3, head);
    frames.emplace_back(bytes.data() + 3 + head, bytes.size() - 3 - head);
    return ZmqSyncClient::decode_reply(frames).type();
}

struct Target {
    const char* name;
    Bytes (*seed)(const EqData&);
    int (*type_of)(const Bytes&);
};

TEST(FuzzSeeds, EveryDataTypeHasASeedThatDecodesToIt) {
    const Target targets[] = {
        {"value_message_fuzz", value_part, [](const Bytes& b) { return type_of_value_part(b); }},
        {"xdr_result_fuzz", xdr_result, [](const Bytes& b) { return type_of_xdr_result(b); }},
        {"zmq_frames_fuzz", reply_frames, type_of_reply_frames},
    };
    const auto all = values();
    const bool write = std::getenv("VARIM_WRITE_FUZZ_SEEDS") != nullptr;
    for (const Target& target : targets) {
        for (const auto& [name, value] : all) {
            if (value.type() == DATA_XYZS && target.seed != xdr_result)
                continue;
            SCOPED_TRACE(std::string(target.name) + "/" + name);
            const std::string path = corpus(target.name) + "type_" + name;
            if (write) {
                const Bytes bytes = target.seed(value);
                std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
            std::ifstream in(path, std::ios::binary);
            ASSERT_TRUE(in.good()) << "missing seed " << path;
            const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            EXPECT_EQ(target.type_of(bytes), value.type());
        }
    }
}

}  // namespace

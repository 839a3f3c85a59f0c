// The frames a message-queue client takes from a peer: a synchronous reply
// (frame count, header, value) and the heartbeat frames of a publisher.
//
// Input: one byte giving the frame count (1 to 4), then for every frame but
// the last a two-byte little-endian length; the last frame takes the rest.

#include <cstddef>
#include <cstdint>
#include <exception>

#include <zmq.hpp>

#include "tovik/string_view.h"
#include "varim/transport/zmq_async_client.h"
#include "varim/transport/zmq_socket.h"
#include "varim/transport/zmq_sync_client.h"
#include "varim/values/eq_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t count = data[0] % 4 + 1;
    std::size_t position = 1;
    varim::ZmqFrames frames;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = size - position;
        if (i + 1 < count) {
            if (size - position < 2) return 0;
            length = data[position] | (std::size_t{data[position + 1]} << 8);
            position += 2;
            if (length > size - position) length = size - position;
        }
        frames.emplace_back(data + position, length);
        position += length;
    }

    const auto first = tovik::string_view(static_cast<const char*>(frames[0].data()), frames[0].size());
    (void)varim::ZmqAsyncClient::parse_heartbeat(first);

    try {
        const varim::EqData value = varim::ZmqSyncClient::decode_reply(frames);
        (void)value.type();
    } catch (const std::exception&) {
    }
    return 0;
}

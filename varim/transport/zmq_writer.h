#pragma once

// Frames of the message-queue protocol: a message header or a value,
// written in the structured binary format from offset 0 of its own frame,
// with a counting pass that gives the frame's size beforehand.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <zmq.hpp>

#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"
#include "varim/structured/zmq_message.h"
#include "varim/values/eq_data.h"

namespace varim {

// Bytes of the frame that write_frame() produces for the item.
std::uint64_t frame_size(const ZmqMessageHeader& header);
std::uint64_t frame_size(const EqData& data);

// Replaces the contents of `buffer` by the frame of the item. The buffer's
// capacity is kept, so one buffer serves every frame of a connection.
void write_frame(std::vector<char>& buffer, const ZmqMessageHeader& header);
void write_frame(std::vector<char>& buffer, const EqData& data);

// Reads a value part (its value header and payload) at the reader's
// position into a new value that owns its data.
EqData read_value(Deserializer& reader);

// The frames of a sender, as messages ready to send. Buffers are kept
// between messages: a large value frame is handed to libzmq without a
// copy, so sending a large value costs one copy into memory the process
// has touched already instead of fresh pages every time. libzmq lets go
// of a frame in its I/O thread some time after sending it; a frame still
// held when the next is written gets a new buffer, and the old one goes
// when libzmq releases it.
class FrameWriter {
public:
    // Value frames from this size on are sent without a copy.
    static constexpr std::uint64_t zero_copy_size = 64 * 1024;

    zmq::message_t frame(const ZmqMessageHeader& header);
    zmq::message_t frame(const EqData& data);

private:
    struct SharedBuffer {
        std::vector<char> bytes;
        std::atomic<bool> held_by_libzmq{false};
    };
    static void release(void* data, void* hint) noexcept;

    std::vector<char> small_;
    std::shared_ptr<SharedBuffer> large_;
};

}  // namespace varim

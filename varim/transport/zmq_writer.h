#ifndef VARIM_TRANSPORT_ZMQ_WRITER_H
#define VARIM_TRANSPORT_ZMQ_WRITER_H

// Frames of the message-queue protocol: a message header or a value,
// written in the structured binary format from offset 0 of its own frame,
// with a counting pass that gives the frame's size beforehand.

#include <cstdint>
#include <vector>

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

}  // namespace varim

#endif

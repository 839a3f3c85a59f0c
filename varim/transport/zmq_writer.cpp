#include "varim/transport/zmq_writer.h"

#include <utility>

#include "varim/structured/value_message.h"

namespace varim {

namespace {

// Writes into `buffer` from its start, keeping its capacity.
template <typename Write>
void write_into(std::vector<char>& buffer, Write write) {
    buffer.clear();
    Serializer<VectorStorage> writer(std::move(buffer));
    write(writer);
    buffer = std::move(writer.get_storage().get_vector());
}

}  // namespace

std::uint64_t frame_size(const ZmqMessageHeader& header) {
    Serializer<DummyStorage> counter(std::uint64_t{0});
    counter.write(header);
    return counter.get_storage().offset();
}

std::uint64_t frame_size(const EqData& data) {
    Serializer<DummyStorage> counter(std::uint64_t{0});
    write(counter, data);
    return counter.get_storage().offset();
}

void write_frame(std::vector<char>& buffer, const ZmqMessageHeader& header) {
    write_into(buffer, [&header](Serializer<VectorStorage>& writer) { writer.write(header); });
}

void write_frame(std::vector<char>& buffer, const EqData& data) {
    write_into(buffer, [&data](Serializer<VectorStorage>& writer) { write(writer, data); });
}

EqData read_value(Deserializer& reader) {
    return read(reader, Type<EqData>{});
}

}  // namespace varim

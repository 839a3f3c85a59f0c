#include "varim/transport/zmq_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tovik/string_utils.h"
#include "varim/structured/field.h"
#include "varim/structured/structure.h"
#include "varim/values/eq_errors.h"
#include "varim/values/timestamp.h"
#include "varim/values/utils.h"

namespace varim {

namespace {

// The structure that carries a value's data, viewing the value's memory,
// and back. Interim: the payload layouts of NULL, INT, STRING, A_FLOAT and
// A_USTR, until the value model's own structure conversion takes over here.
std::string type_name(int type) {
    return EqData::type_string(static_cast<VarimDataTypeId>(type));
}

Structure payload_of(const EqData& data) {
    switch (data.type()) {
        case DATA_NULL:
            return Structure();
        case DATA_INT:
            return Structure{Field("int32", data.get_value<int>())};
        case DATA_STRING:
            return Structure{Field("string", data.get_string_view())};
        case DATA_A_FLOAT: {
            const float* elements = data.get_float_array();
            const std::uint64_t count = elements ? static_cast<std::uint64_t>(data.length()) : 0;
            return Structure{Field("array", Field::Span<float>(elements, count))};
        }
        case DATA_A_USTR: {
            const int count = data.length();
            Field::Vector<int> integers;
            Field::Vector<float> floats1, floats2;
            Field::Vector<Timestamp> timestamps;
            Field::Vector<tovik::string_view> strings;
            for (int i = 0; i < count; ++i) {
                const USTR* element = data.get_ustr(i);
                integers.push_back(element->int1);
                floats1.push_back(element->float1);
                floats2.push_back(element->float2);
                timestamps.push_back(Timestamp(static_cast<std::time_t>(element->time)));
                strings.push_back(safe_string_view(element->string.val, element->string.len));
            }
            Structure payload;
            payload.emplace_back("integers", std::move(integers));
            payload.emplace_back("floats1", std::move(floats1));
            payload.emplace_back("floats2", std::move(floats2));
            payload.emplace_back("timestamps", std::move(timestamps));
            payload.emplace_back("strings", std::move(strings));
            return payload;
        }
        default:
            throw Error(
                tovik::cat({"Cannot convert data type ", type_name(data.type()), " into a structure"}));
    }
}

void set_from_payload(EqData& value, const Structure& payload, int type) {
    switch (type) {
        case DATA_NULL:
            value.init();
            return;
        case DATA_INT:
            value.set(payload.at(0).front<int>());
            return;
        case DATA_STRING:
            value.set(payload.at(0).as<tovik::string_view>(0));
            return;
        case DATA_A_FLOAT: {
            const auto elements = payload.at(0).span<float>();
            value.set_type(DATA_A_FLOAT);
            value.length(static_cast<int>(std::min<std::size_t>(elements.size(), 0x40000)));
            if (value.length() > 0)
                std::memcpy(value.get_float_array(), elements.data(), sizeof(float) * value.length());
            return;
        }
        case DATA_A_USTR: {
            const auto integers = payload.at(0).span<int>();
            const auto floats1 = payload.at(1).span<float>();
            const auto floats2 = payload.at(2).span<float>();
            const auto timestamps = payload.at(3).span<Timestamp>();
            const Field& strings = payload.at(4);
            const std::size_t count = std::min<std::size_t>(integers.size(), 8000);
            value.set_type(DATA_A_USTR);
            for (std::size_t i = 0; i < count && i < floats1.size() && i < floats2.size() &&
                                    i < timestamps.size() && i < strings.size();
                 ++i)
                value.set(integers[i], floats1[i], floats2[i], static_cast<long>(timestamps[i].to_time_t()),
                          strings.as<std::string>(static_cast<unsigned>(i)), static_cast<int>(i));
            return;
        }
        default:
            throw Error(tovik::cat({"Cannot parse data type ", type, " from structured data"}));
    }
}

// A value frame: the value header structure, then the payload structure.
struct ValueFrame {
    explicit ValueFrame(const EqData& data)
        : header{Field("type", data.type()), Field("error", data.error()),
                 Field("time", data.get_timestamp()), Field("event", data.get_event_id())},
          payload(payload_of(data)) {}

    template <typename Storage>
    void write_to(Serializer<Storage>& writer) const {
        writer.write(header);
        writer.write(payload);
    }

    std::uint64_t size() const {
        Serializer<DummyStorage> counter(std::uint64_t{0});
        write_to(counter);
        return counter.get_storage().offset();
    }

    Structure header;
    Structure payload;
};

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
    return ValueFrame(data).size();
}

void write_frame(std::vector<char>& buffer, const ZmqMessageHeader& header) {
    write_into(buffer, [&header](Serializer<VectorStorage>& writer) { writer.write(header); });
}

void write_frame(std::vector<char>& buffer, const EqData& data) {
    const ValueFrame frame(data);
    buffer.reserve(static_cast<std::size_t>(frame.size()));
    write_into(buffer, [&frame](Serializer<VectorStorage>& writer) { frame.write_to(writer); });
}

EqData read_value(Deserializer& reader) {
    const Structure header = reader.read(Owning::no, Type<Structure>{});
    if (header.size() < 4)
        throw Error(tovik::cat(
            {"Deserialization: EqData header should have at least 4 fields (found ", header.size(), ")"}));
    const int type = header.at(0).front<int>();
    const int error = header.at(1).front<int>();
    const Timestamp time = header.at(2).front<Timestamp>();
    const EventId event = header.at(3).front<EventId>();

    EqData value;
    value.set_timestamp(time);
    value.set_event_id(event);
    value.error(error);
    const Structure payload = reader.read(Owning::no, Type<Structure>{});
    set_from_payload(value, payload, type);
    return value;
}

}  // namespace varim

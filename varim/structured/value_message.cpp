/*
 * Turns an EqData into two consecutive structures, header first and payload second, and back
 * again. The reading entry points all end in the four-argument read, so the header check and the
 * cleanup after a failure exist once. Field order is the contract between both directions: the
 * reader picks the header fields by position and ignores their names.
 */
#include "varim/structured/value_message.h"

#include "tovik/string_utils.h"
#include "varim/structured/field.h"
#include "varim/structured/structure.h"
#include "varim/values/eq_errors.h"

namespace varim {

template <typename Storage>
void Serializer<Storage>::write(const EqData& data)
{
    // The payload first: a value without a layout leaves the storage as it was.
    const Structure payload = data.get_structure(Owning::no);
    const Structure header{
        Field("type", static_cast<int>(data.type())),
        Field("error", static_cast<int>(data.error())),
        Field("time", data.get_timestamp()),
        Field("event", data.get_event_id()),
    };
    write(header);
    write(payload);
}

// The template body is in this source file, so other files can link only to the storages
// instantiated here.
template void Serializer<SpanStorage>::write(const EqData&);
template void Serializer<VectorStorage>::write(const EqData&);
template void Serializer<DummyStorage>::write(const EqData&);

void read(Deserializer& deserializer, EqData& value)
{
    read(deserializer, value, nullptr, {});
}

void read(Deserializer& deserializer, EqData& value, std::shared_ptr<void> owner, tovik::span<const char> bytes)
{
    value.init();
    value.keep(std::move(owner), bytes);
    try {
        const Structure header = deserializer.read(Owning::no, Type<Structure>{});
        // A longer header passes and its extra fields are ignored.
        if (header.size() < 4)
            throw Error(tovik::cat(
                {"Deserialization: EqData header should have at least 4 fields (found ", header.size(), ")"}));
        const int type = header[0].front<int>();
        const int error = header[1].front<int>();
        const Timestamp time = header[2].front<Timestamp>();
        const EventId event = header[3].front<EventId>();

        value.set_timestamp(time);
        value.set_event_id(event);
        value.error(error);
        const Structure payload = deserializer.read(Owning::no, Type<Structure>{});
        value.set(payload, static_cast<VarimDataTypeId>(type));
        value.release_unused_kept();
    } catch (...) {
        // The header values may already be set when the payload fails, so the half-filled value is
        // cleared first.
        value.init();
        throw;
    }
}

EqData Deserializer::read(Type<EqData>)
{
    EqData value;
    // Qualified, because the plain name would find the member functions called read.
    varim::read(*this, value);
    return value;
}

}  // namespace varim

// The value part of a message-queue message: a value header structure
// ("type", "error", "time", "event") followed by the value's own structure
// (EqData::get_structure), both in the structured binary format.
#pragma once

#include <memory>

#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"
#include "varim/values/eq_data.h"

namespace varim {

// The value part is written by Serializer::write(const EqData&) (counted by
// Serializer<DummyStorage>) and read by Deserializer::read(Type<EqData>): at
// the reader's position into a new value that owns all its data: time
// stamp, event number and error code from the value header, the value from
// the payload structure (EqData::set(Structure, type), which checks every
// count against what arrived). The reader throws varim::Error for a header
// of fewer than 4 fields or of other element types, for bytes that end
// early or break the reader's limits, and for a payload that does not fit
// its data type.

// Reads a value part into an existing value, which ends as a new value
// would and keeps its payload buffer: a receiver that reads every message
// into one value copies each array into memory it has already touched.
// When the read fails, the value is left cleared (NULL, header words 0).
void read(Deserializer& deserializer, EqData& value);

// The same from `bytes`, which `owner` keeps alive: an image's pixels and
// the elements of byte and number arrays stay where they arrived instead of
// being copied, the value holding `owner` while it points there
// (EqData::keep).
void read(Deserializer& deserializer, EqData& value, std::shared_ptr<void> owner, tovik::span<const char> bytes);

}  // namespace varim

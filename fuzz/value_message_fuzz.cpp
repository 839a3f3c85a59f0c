// Reads arbitrary bytes as the value part of a message, aligned and
// misaligned. A value that is read must write back, and what it writes must
// read back into a value that writes the very same bytes (a NULL value with
// its header words cleared).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"
#include "varim/structured/value_message.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace {

std::vector<char> written(const varim::EqData& v) {
    varim::Serializer<varim::VectorStorage> writer;
    write(writer, v);
    varim::Serializer<varim::DummyStorage> counter;
    write(counter, v);
    if (counter.get_storage().offset() != writer.get_storage().get_vector().size()) std::abort();
    return std::move(writer.get_storage().get_vector());
}

void check_round_trip(const varim::EqData& v) {
    std::vector<char> first = written(v);
    varim::Deserializer reader(tovik::span<char>(first.data(), first.size()));
    const varim::EqData again = read(reader, varim::Type<varim::EqData>{});
    // A NULL value also clears the header words it arrives with.
    if (written(again) != (v.type() == DATA_NULL ? written(varim::EqData()) : first)) std::abort();
    (void)v.get_structure(varim::Owning::yes);
}

void read_value(tovik::span<char> data) {
    try {
        varim::Deserializer reader(data);
        const varim::EqData v = read(reader, varim::Type<varim::EqData>{});
        check_round_trip(v);
    } catch (const varim::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    varim::fuzz::read_aligned_and_misaligned(data, size, read_value);
    return 0;
}

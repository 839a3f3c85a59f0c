// Reads arbitrary bytes as the value part of a message, aligned and
// misaligned, into a new value and into one that held the previous input.
// A value that is read must write back, and what it writes must read back
// into a value that writes the very same bytes (a NULL value with its
// header words cleared); set from a viewing structure of itself it must
// end as it would from an owning copy. Failures of these checks abort:
// only the first read may refuse the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"
#include "varim/structured/structure.h"
#include "varim/structured/value_message.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace {

std::vector<char> written(const varim::EqData& v) {
    varim::Serializer<varim::VectorStorage> writer;
    writer.write(v);
    varim::Serializer<varim::DummyStorage> counter;
    counter.write(v);
    if (counter.get_storage().offset() != writer.get_storage().get_vector().size()) std::abort();
    return std::move(writer.get_storage().get_vector());
}

void check_round_trip(const varim::EqData& v) {
    std::vector<char> first = written(v);
    varim::Deserializer reader(tovik::span<char>(first.data(), first.size()));
    const varim::EqData again = reader.read(varim::Type<varim::EqData>{});
    // A NULL value also clears the header words it arrives with.
    if (written(again) != (v.type() == DATA_NULL ? written(varim::EqData()) : first)) std::abort();
}

// Whether setting from `s` throws a varim::Error; other failures abort.
template <typename Set>
bool refused(Set set) {
    try {
        set();
        return false;
    } catch (const varim::Error&) {
        return true;
    }
}

void check_self_set(const varim::EqData& v) {
    const auto type = static_cast<VarimDataTypeId>(v.type());
    // Both start from a copy of v (a copy may differ from v: it cuts texts
    // at their first zero).
    varim::EqData self(v);
    varim::EqData from_copy(self);
    const varim::Structure owning = self.get_structure(varim::Owning::yes);
    const bool copy_refused = refused([&] { from_copy.set(owning, type); });
    const bool self_refused = refused([&] { self.set(self.get_structure(varim::Owning::no), type); });
    if (copy_refused != self_refused || (!copy_refused && written(self) != written(from_copy))) std::abort();
}

void read_value(tovik::span<char> data) {
    static varim::EqData used;  // holds what the previous input left
    varim::EqData v;
    try {
        varim::Deserializer reader(data);
        read(reader, v);
    } catch (const varim::Error&) {
        return;
    }
    varim::Deserializer reader(data);
    read(reader, used);
    // Compared by their bytes: a NaN makes a value unequal to itself.
    if (written(used) != written(v)) std::abort();
    check_round_trip(v);
    check_self_set(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    varim::fuzz::read_aligned_and_misaligned(data, size, read_value);
    return 0;
}

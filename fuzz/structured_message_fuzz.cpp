// Reads arbitrary bytes as a message header part and as a structure (owning
// and viewing, aligned and misaligned). Whatever is read must write back in
// the number of bytes get_serialized_size predicts, and read back to the
// very same bytes; any failure of that check aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"

namespace {

void check_round_trip(const varim::Structure& s) {
    varim::Serializer<varim::VectorStorage> first;
    first.write(s);
    std::vector<char>& bytes = first.get_storage().get_vector();
    if (varim::get_serialized_size(s, 0) != bytes.size()) std::abort();

    varim::Deserializer again(tovik::span<char>(bytes.data(), bytes.size()));
    const varim::Structure copy = again.read(varim::Owning::yes, varim::Type<varim::Structure>{});
    if (again.get_position() != bytes.size()) std::abort();
    varim::Serializer<varim::VectorStorage> second;
    second.write(copy);
    if (second.get_storage().get_vector() != bytes) std::abort();
    (void)to_string(s);
}

void read_all(tovik::span<char> data) {
    try {
        varim::Deserializer d(data);
        (void)d.read(varim::Type<varim::ZmqMessageHeader>{});
    } catch (const varim::Error&) {
    }
    for (varim::Owning owning : {varim::Owning::yes, varim::Owning::no}) {
        // The reader outlives the structure: a viewing structure may point
        // into the aligned copies it keeps.
        varim::Deserializer d(data);
        varim::Structure s;
        try {
            s = d.read(owning, varim::Type<varim::Structure>{});
        } catch (const varim::Error&) {
            continue;
        }
        // Outside the try: what was read must write and read back.
        check_round_trip(s);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    varim::fuzz::read_aligned_and_misaligned(data, size, read_all);
    return 0;
}

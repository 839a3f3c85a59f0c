#pragma once
// Structures of the link format tests and the client intake fuzz target: a
// record whose host layout has padding the wire form leaves out, and a
// record with a text member, which travels behind the records.
#include <cstddef>
#include <cstdint>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/struct_registry.h"

namespace kosp::test {

struct Padded {
    int16_t a;
    double b;
    char c[3];
};

struct Named {
    char* name;
    int32_t value;
};

// Registers both as "Padded" and "Named"; 0 or the first failing code.
inline int registerFormatFixtures()
{
    const int codes[] = {
        AddFieldToStruct("Padded", offsetof(Padded, a), 1, FMT_INT16, "a"),
        AddFieldToStruct("Padded", offsetof(Padded, b), 1, FMT_DOUBLE, "b"),
        AddFieldToStruct("Padded", offsetof(Padded, c), 3, FMT_CHAR, "c"),
        SealTaggedStruct("Padded", sizeof(Padded), 1),
        AddFieldToStruct("Named", offsetof(Named, name), 1, FMT_STRING, "name"),
        AddFieldToStruct("Named", offsetof(Named, value), 1, FMT_INT32, "value"),
        SealTaggedStruct("Named", sizeof(Named), 10),
    };
    for (int code : codes)
        if (code != 0) return code;
    return 0;
}

} // namespace kosp::test

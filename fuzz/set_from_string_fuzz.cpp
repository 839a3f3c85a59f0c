// Text input into a value of each data type, as an operator types it: the
// input is "<type name>\n<text>" (an unknown name picks a type by its
// first byte). The value is set twice, once empty and once holding a value
// of the type, and must then print; only std::out_of_range (more numbers
// than the array holds) may escape the parser.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace {

int pick_type(const std::string& name, std::uint8_t first) {
    static const std::vector<VarimDataTypeId> types = varim::EqData::list_types();
    for (const VarimDataTypeId type : types)
        if (name == varim::EqData::type_string(type)) return type;
    return types[first % types.size()];
}

// The value's text forms; the whole-value text is returned.
std::string print(const varim::EqData& v) {
    char buffer[256];
    try {
        (void)v.get_string(buffer, sizeof buffer);
        for (int i = 0; i < v.length() && i < 4; ++i) (void)v.get_string(i, buffer, sizeof buffer);
        return v.get_string();
    } catch (const varim::Error&) {
        // A STRUCTURE value without a stored structure has no text form.
        if (v.type() != DATA_STRUCTURE) throw;
        return std::string();
    }
}

void set_and_print(varim::EqData& v, const std::string& text) {
    try {
        (void)v.set_from_string(text.c_str());
    } catch (const std::out_of_range&) {
    }
    (void)print(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string name = newline == std::string::npos ? std::string() : input.substr(0, newline);
    // The text ends at its first zero, as a C text does.
    const std::string text = input.substr(newline == std::string::npos ? 1 : newline + 1).c_str();
    const int type = pick_type(name, data[0]);

    varim::EqData empty;
    empty.set_type(type);
    set_and_print(empty, text);

    // Parsing into a value that holds something (and the value's own text).
    varim::EqData held;
    held.set_type(type);
    (void)held.set_from_string("1 2 3 4 \"held\"");
    set_and_print(held, text);
    set_and_print(held, print(held));
    return 0;
}

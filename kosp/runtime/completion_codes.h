#pragma once

// Completion codes by name, for code that returns them (their texts are
// in errors.h). The numbers travel on the wire and are fixed.
namespace kosp::cc {
inline constexpr int success = 0;
inline constexpr int illegal_format = 2;
inline constexpr int not_allocated = 12;
inline constexpr int parameter_error = 20;
inline constexpr int array_dimension_error = 23;
inline constexpr int buffer_too_small = 25;
inline constexpr int out_of_range = 37;
inline constexpr int not_implemented = 38;
inline constexpr int struct_sealed = 40;
inline constexpr int out_of_local_memory = 60;
inline constexpr int invalid_structure_tag = 62;
inline constexpr int invalid_index = 63;
inline constexpr int not_supported = 69;
inline constexpr int out_of_server_memory = 74;
inline constexpr int invalid_data = 103;
inline constexpr int name_already_exists = 134;
inline constexpr int already_assigned = 135;
inline constexpr int invalid_field = 136;
inline constexpr int invalid_name = 141;
inline constexpr int not_initialized = 152;
inline constexpr int invalid_structure_size = 153;
inline constexpr int not_registered = 160;
} // namespace kosp::cc

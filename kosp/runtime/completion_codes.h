/*
 * Names the numeric results that runtime functions return, with 0 for success and a distinct
 * number for each other outcome. The constants are inline, so any number of source files can
 * include them without duplicate definitions. They are not in numerical order, so a new value has
 * to be checked against the whole list.
 */
#pragma once

// Completion codes by name, for code that returns them (their texts are
// in errors.h). The numbers travel on the wire and are fixed.
namespace kosp::cc {
inline constexpr int success = 0;
inline constexpr int illegal_format = 2;
inline constexpr int not_allocated = 12;
inline constexpr int data_size_mismatch = 10;
inline constexpr int illegal_data_size = 14;
inline constexpr int string_too_long = 26;
inline constexpr int call_not_ready = 29;
inline constexpr int invalid_transport_size = 30;
inline constexpr int device_not_connected = 32;
inline constexpr int illegal_device = 35;
inline constexpr int illegal_property = 36;
inline constexpr int network_access_required = 52;
inline constexpr int invalid_link_handle = 58;
inline constexpr int link_error = 65;
inline constexpr int code_failure = 66;
inline constexpr int not_allowed = 72;
inline constexpr int illegal_read_write = 73;
inline constexpr int resources_exhausted = 77;
inline constexpr int async_access_required = 84;
inline constexpr int semaphore_blocked = 85;
inline constexpr int nonexistent_element = 86;
inline constexpr int nonexistent_client = 88;
inline constexpr int server_not_responding = 90;
inline constexpr int result_not_posted = 91;
inline constexpr int command_not_accepted = 92;
inline constexpr int illegal_protocol = 94;
inline constexpr int operation_busy = 97;
inline constexpr int access_denied = 105;
inline constexpr int server_redirection = 121;
inline constexpr int mutex_error = 132;
inline constexpr int invalid_interval = 146;
inline constexpr int nonexistent_property = 161;
inline constexpr int not_applicable = 164;
inline constexpr int tcp_access_required = 185;
// The user command registration in console.cpp returns this as the literal 20, so a search by name
// does not find every use.
inline constexpr int parameter_error = 20;
inline constexpr int array_dimension_error = 23;
inline constexpr int buffer_too_small = 25;
inline constexpr int out_of_range = 37;
inline constexpr int not_implemented = 38;
inline constexpr int struct_sealed = 40;
// Returned when a nothrow allocation yields null, in the bitfield registry by name and in
// console.cpp as 60.
inline constexpr int out_of_local_memory = 60;
// GetFieldFromBitfield returns this one negated, as -62, to keep it apart from a value.
inline constexpr int invalid_structure_tag = 62;
inline constexpr int invalid_index = 63;
inline constexpr int not_supported = 69;
inline constexpr int out_of_server_memory = 74;
inline constexpr int invalid_data = 103;
inline constexpr int name_already_exists = 134;
// Used for a bitfield mask that is already taken, and as the literal 135 for a user command or
// function name that is.
inline constexpr int already_assigned = 135;
inline constexpr int invalid_field = 136;
inline constexpr int invalid_name = 141;
inline constexpr int not_initialized = 152;
inline constexpr int invalid_structure_size = 153;
inline constexpr int not_registered = 160;
inline constexpr int out_of_client_memory = 51;
inline constexpr int invalid_keyword = 57;
inline constexpr int function_deprecated = 68;
} // namespace kosp::cc

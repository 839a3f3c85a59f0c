#pragma once

#include <cstdint>

// Conversion of structured kosp data between the host record (the
// application's or the runtime's structure in memory, with its alignment
// padding and with pointers to the bodies of variable-length members) and
// the packed wire form (fields one after another without padding at the
// wire offsets of the registry, the bodies after the fixed part of the
// message). Bytes are moved, never reversed; _swapBytes and memrev reverse
// byte order for peers of the other byte order.
//
// direction: 0 unpacks (wire to host), any other value packs; the drivers
// also take -1: unpack every record without the size check.
//
// wire_length bounds every access to the wire buffer: unpacking stops with
// -103 at an element whose header, body offset or body length leaves the
// buffer, or at a STRING or KEYVALUE body without its zero; packing stops
// with -25 where the buffer is too small. No pointer outside the buffer is
// stored.

struct StructField;

// Converts one record described by a field list, at wire_base within the
// wire buffer. body_offset (may be null) is where packing writes the next
// body and is advanced. Returns the wire bytes that the record occupies,
// fixed part and bodies, or -62 for an unknown nested tag, -103 or -25 as
// above.
int _structSwap(const StructField* fields, void* wire_buffer, int wire_length, int wire_base, int32_t* body_offset,
                void* host_record, int direction);

// Converts count records of a registered layout (key: "/context/server" or
// null); host records lie host_stride bytes apart. -12 for an unknown tag,
// -37 for a count or stride below 1; otherwise the number of records
// converted, + 1 when the loop ran to its end (see the registry's rules).
int _taggedStructSwap(const char* tag, const char* key, void* wire_buffer, int wire_length, void* host_records,
                      int direction, int count, int host_stride);

// The same for a layout given by its field list (a system layout's handle);
// the sizes come from the owner entry of the first field (0 without one).
int _systemStructSwap(const StructField* fields, void* wire_buffer, int wire_length, void* host_records, int direction,
                      int count, int host_stride);

// Reverses the byte order of count elements of a format in place; 0, or 2
// for a format it does not handle (buffer unchanged).
int _swapBytes(void* buffer, int count, int format, int direction);

// Reverses length bytes in place; returns buffer.
void* memrev(void* buffer, int length);

// History data of a named format on its way to the wire: copies length
// bytes. 2 for STRUCT and HISTORY, 62 for a name that is no format and no
// registered structure.
int cfHistorySwap(const char* format_name, const void* source, void* destination, int reserved, int length);

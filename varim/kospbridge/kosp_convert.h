// Value conversion between EqData and the kosp data formats: which EqData
// type and element count a kosp format gives, the data buffer a link needs,
// kosp replies (history replies included) into EqData, and EqData into the
// input or write descriptor of a link call.
//
// Replies are read only inside the bytes the caller says the reply buffer
// holds: a reply whose counts or headers claim more converts what is there
// and carries error 3 ("illegal type").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct DTYPE;

namespace varim {

class EqData;
class Monitor;
struct ServerConnection;

// Forms of a property description that kosp_get_type reads.
inline constexpr int kosp_form_descriptor = -1;  // a DTYPE
inline constexpr int kosp_form_prpqs = 0;        // a "PRPQSr4" record
inline constexpr int kosp_form_xpqs = 1;         // an "XPQS" record

// Bytes of the description buffer of a channel (the larger record).
inline constexpr std::size_t kosp_description_size = 432;

// The EqData type of the format that `record` describes, 0 for NULL or an
// MDA of unknown element type, -1 for a format the bridge does not convert.
// Writes the format code, the element count (cut to the type's maximum)
// and, into `tag` (16 bytes, zero-filled), the record's output tag; each
// out-parameter may be null.
int kosp_get_type(const void* record, int form, int* format, int* size, char* tag);

// The time-stamped array type for the value format a HISTORY tag names, or
// 0; writes that type's maximum element count (0 when none).
int kosp_hist_type(const char* tag, int* size);

// Input of a read or a monitor. `d` is filled from `in` into `buf`; data
// that does not fit there goes into a new buffer held by `heap` (the
// descriptor points into it). 0 done, -1 a type without a kosp format,
// 1 refused (more than one USTR or XYZS element).
int varim2kosp(const EqData* in, DTYPE* d, char* buf, std::size_t bufsize, std::unique_ptr<char[]>& heap);

// Value to write in the property's format. The caller has set the
// descriptor's count and data (for MDA and GSPECTRUM, the header record
// with its element pointer); `bytes` is the size of the data buffer (of
// the element buffer for MDA and GSPECTRUM). 0 done, 1 refused.
int varim2kosp(EqData* in, DTYPE* d, int format, std::size_t bytes);

// A reply into `out`. `count` elements of `format` were delivered; `bytes`
// is the size of the reply buffer: the buffer at d->data, or for IMAGE, MDA
// and GSPECTRUM the element buffer that the header record points to. A
// monitor, when given, supplies the description for the SPECTRUM view of a
// float array. 0 converted (also for a null `d`), 1 not convertible (error
// 3 in `out`).
int kosp2varim(EqData* out, const DTYPE* d, int format, int count, Monitor* monitor, std::size_t bytes);

// Where a read may receive its reply straight into `out`: when the
// property's elements are those of the number array its reply becomes
// (FLOAT, DOUBLE, INT16, INT32 or INT64, more than one and within the
// array's bound, a float array not asked for as SPECTRUM), `out` becomes
// that array, still empty, and its room for kosp_size elements is
// returned. Null otherwise, `out` keeping its type.
void* kosp_reply_room(EqData* out, const ServerConnection* c);

// A reply of `count` elements of `format` received into the room of
// kosp_reply_room, which had `asked` elements: the same value as kosp2varim
// gives.
void kosp2varim_in_place(EqData* out, const DTYPE* d, int format, int count, int asked);

// A HISTORY reply of `count` records in `bytes` bytes, the value format
// named by d->tag. 0 converted, 1 value format not supported.
int kosp2varim_hist(EqData* out, const DTYPE* d, int count, std::size_t bytes);

// Bytes of a data buffer for the connection's format and element count; 0
// for a format without a buffer size.
std::size_t kosp_buf_len(const ServerConnection* c);
// A zeroed buffer of kosp_buf_len bytes, or null when that is 0.
std::unique_ptr<std::uint8_t[]> kosp_buf_alloc(const ServerConnection* c);

// Whole seconds of a time stamp; writes the milliseconds (toward zero).
int kosp_secmsec(double t, int* msec);

}  // namespace varim

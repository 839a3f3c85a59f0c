#pragma once

#include <cstdint>

// The data descriptor of every kosp value: how many elements of which format
// lie in a buffer that the caller owns, the stamps that travel with a
// delivered value, and the tag of a structure or bitfield layout.
struct DTYPE {
    int32_t elementCount;    // elements of format in the buffer; 0: no data
    int16_t format;          // kosp::DataFormat; 767 (NULL): no data
    uint16_t transferFlag;   // set by the link layer only
    int32_t dataStamp;       // user data stamp
    int32_t systemDataStamp; // system data stamp
    double timeStamp;        // seconds since 1970 UTC
    char tag[16];            // structure or bitfield tag, not always terminated
    void* data;              // the caller's buffer, never owned
};

// Points d at count elements of format, starting offset elements into
// buffer. 20 for a null descriptor or buffer, 103 for a negative offset or a
// count below 1, 69 for a format with a header (descriptor untouched), 62
// for STRUCT without a registered tag.
int AssignDataToDTYPE(DTYPE* d, void* buffer, int offset, int format, int count, const char* tag);

// Splits "/context/server/device" in place: zeros replace the separating
// slashes and the out-pointers point into name (or to "DEFAULT" and "" for a
// missing context or device). 20 for a null argument, 141 for "/context"
// alone.
int tokenizeFullName(char* name, char** context, char** server, char** device);

// Splits a full device name without changing it. context_server (66 bytes)
// receives "/context/server", device (64 bytes) the rest; both are
// fixed-width fields, zero-padded and not terminated when full. Either may be
// null. 20 for a null name.
int splitFullName(const char* name, char* context_server, char* device);

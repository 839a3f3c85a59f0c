#pragma once
// Structures and adjustable-length arrays between the wire layout that
// contracts hold and the host layout that equipment modules see: host
// records before a module call, packed wire data after it.

#include <cstdint>

struct DTYPE;
struct StructListEntry;

namespace kosp::server {

struct ContractListEntry;

// Structured contract data: mode -1 the output before the call, 1 the output
// after it, 0 the input before it. The number of structures, or a negated
// completion code (62 unknown tag, 153 size not a whole number of
// structures, 23 beyond the reserve's limit, 60 no memory).
int assignStructDataPtr(ContractListEntry* contract, DTYPE* descriptor, void* buffer, int mode);
// Sizes the contract's output for the structures the module returned and
// sets the descriptor's count to their wire size in bytes. 0, 62 or 74.
int prepStructOutputPostCall(ContractListEntry* contract, DTYPE* descriptor);
// Makes the layout's reserve hold at least count host records. 0, 23 or 60.
int resizeStruct(StructListEntry* layout, int count);
// Converts the BOOLEAN fields of the descriptor's count structures in place
// (widen 1: bytes to 32-bit integers, 0 the other way), nested structures
// too. 0, or 62 for an unknown tag; nothing while booleans are not
// marshalled as bytes.
int marshallStruct(DTYPE* descriptor, int widen);

// Adjustable-length outputs (STRING, KEYVALUE, ASPECTRUM, AIMAGE): the
// element count from the descriptor's tag, the descriptor pointed at the
// contract's element records. 0, 23 (count missing or not positive), 2
// (another format) or 74.
int prepAdjustableArrayOutputPreCall(ContractListEntry* contract, DTYPE* descriptor);
// Adjustable-length inputs: the element count from the descriptor's tag;
// STRING and KEYVALUE: the descriptor pointed at the contract's table of
// texts; ASPECTRUM and AIMAGE: left on the packed input, once it is checked.
// 0, 23 or 60.
int prepAdjustableArrayInputPreCall(ContractListEntry* contract, DTYPE* descriptor);
// Packs the module's element records into the contract's working buffer,
// growing the buffers when the result does not fit; the descriptor's count
// becomes the packed size in bytes. 0, 2 or 74.
int prepAdjustedArrayOutputPostCall(ContractListEntry* contract, DTYPE* descriptor);

// The table of count texts of a STRING or KEYVALUE input packed in bytes of
// input (one after another with their zeros): *table receives a new array of
// char pointers into input (free() it). 0; 23 when the input does not hold
// count texts (a missing zero); 2 for another format; 60. Stock calls, which
// skip the module-call preparation, use it too.
int buildAdjustableInputTable(int format, char* input, int inputBytes, int count, void** table);
// ASPECTRUM and AIMAGE inputs reach a module packed as they came: count
// element headers, each followed by the offset and byte length of its body,
// then the bodies. 0 when every body lies inside the inputBytes of input,
// behind the headers; 23 when not; 2 for another format.
int checkPackedAdjustableInput(int format, const char* input, int inputBytes, int count);

// The element count an adjustable-length descriptor carries in its tag: the
// decimal number, or -1 when there is none.
int adjustableCountFromTag(const char* tag);

} // namespace kosp::server

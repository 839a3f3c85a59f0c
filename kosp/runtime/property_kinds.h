#pragma once

struct DTYPE;

// What a descriptor or a property name addresses: the integer member of a
// compound value, bitfield and integer formats, tagged bitfields and
// structures, and names such as STATUS.READY or POSITION.X that address one
// member of a bitfield or one field of a structure.

// The last integer member of the first element: FLTINT and INTINT at byte
// 4; INTFLTINT, FLTFLTINT, FLTINTINT and INTINTINT at 8; NAME16FLTINT and
// NAME16INTINT at 20; DBLDBL its second double truncated toward zero. 20
// without a descriptor, data or out, 23 without elements, 2 for another
// format.
int GetIntValue(const DTYPE* d, int* out);

// INT16 and UINT16 with BITFIELD16, BYTE with BITFIELD8, INT32, UINT32 and
// DEFAULT with BITFIELD32, INT64 with 565. GetBitfieldFormat gives the
// bitfield format of a row, GetIntegerFormat its first integer format; any
// other format comes back unchanged.
int GetBitfieldFormat(int format);
int GetIntegerFormat(int format);

// Nonzero for a descriptor of format BITFIELD8, BITFIELD16 or BITFIELD32
// (isBitfieldAccess) or STRUCT (isTaggedStructAccess) with a tag.
int isBitfieldAccess(const DTYPE* d);
int isTaggedStructAccess(const DTYPE* d);

// Whether property (within its first 64 characters) ends in "." and the
// name of a member of the bitfield registered under key and tag. The 16
// characters after the last "." go to member (zero-padded, not terminated
// when full). On 1 the property is cut at that "."; on 0 it is unchanged.
int isBitfieldProperty(const char* key, const char* tag, char* property, char* member);

// The same for a field of the structure registered under tag, except that
// the property is cut at the "." before the field names are compared, so
// also when no field matches. A property without a "." after its first
// character, or ending in one, is left whole. Callers that go on with the
// whole name keep a copy of it.
int isStructProperty(const char* tag, char* property, char* field);

#pragma once

// Where one field of a compound value lies: for a format (only its low 8
// bits count) and a field index, the field's byte offset within one element
// and its simple format. The small record formats (NAME16FLTINT, FLTINT,
// INTINT, NAME16I, USTRING, DBLDBL and the others) have fixed layouts; a
// simple format is its own field 0; a bitfield format counts as its integer
// format; STRUCT takes the fields of the structure registered under tag, in
// the order of declaration, looked up among those of the server of device
// ("/context/server/..." cut after its server; a name with fewer separators
// is the server's whole name) or, without device, among all.
//
// 0, or 63 for an index outside the fields, 62 for an unknown structure, 38
// for a structure field that is itself a structure or compound, 2 for any
// other format. offset and fieldFormat may be null.
int GetFieldInFormat(int format, const char* device, const char* tag, int index, int* offset, int* fieldFormat);
int getFieldInFormat(int format, const char* device, const char* tag, int index, int* offset, int* fieldFormat);

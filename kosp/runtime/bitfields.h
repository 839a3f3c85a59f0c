#pragma once

#include <atomic>
#include <cstdint>

// The bitfield registry. A value of format BITFIELD8, BITFIELD16 or
// BITFIELD32 is an integer whose bits are named members; the value's tag
// names the definition. For each tag and owning server the registry keeps
// the base format and the members with their mask, shift and name.
//
// Readers take no lock: entries and members are complete before they are
// linked at the head of their list. Writers are serialised among
// themselves. Nothing is removed before rmvBitFieldList().

struct BitFieldMember {
    uint32_t mask;  // never 0
    uint32_t shift; // index of the mask's lowest bit within the base format
    char name[16];  // compared without regard to case, not terminated when full
    BitFieldMember* next;
};

struct BitFieldListEntry {
    // The owning server: "/context/server" for a definition fetched from a
    // server, "thisfec" for one of this process. The first 66 characters
    // are compared, with case.
    char key[68];
    char tag[16]; // compared with case, not terminated when full
    int32_t format; // base format (BITFIELD8/16/32 or another integer format)
    std::atomic<BitFieldMember*> members; // newest first
    BitFieldListEntry* next;
};

// Head of the registry, newest first.
extern std::atomic<BitFieldListEntry*> gBitFieldList;

// The entry of a tag. Without a key (null or empty) the first entry with the
// tag; with one the first whose key also equals key ("/LOCALHOST/ZUQ", in
// any case, designates "thisfec"). Null for a null or empty tag.
BitFieldListEntry* findBitField(const char* key, const char* tag);

// Registers a bitfield (0 and no change when key and tag are registered);
// 2 for a format that is not an integer format, 60 without memory.
int OpenBitField(const char* key, const char* tag, int format);
// Adds a member: 62 unknown bitfield, 20 no name or a mask of 0, 134 the
// name exists, 135 the mask is assigned, 60 without memory.
int AddFieldToBitField(const char* key, const char* tag, uint32_t mask, const char* name);

// Describes a bitfield as NAME16I records: the members in the order of
// addition (at most *count - 1), then the tag with the base format. *count
// is the capacity in and the records of a full answer out. 20, 62 or 0.
int queryBitfieldFormat(const char* key, const char* tag, void* answer, int* count);

// (value & mask) >> shift of the named member; -62 unknown bitfield, -20 no
// member name, -136 no such member.
int GetFieldFromBitfield(const char* key, const char* tag, const char* member, int value);

// Every member of value as a line "name : value\n", newest first. 62, 20,
// 25 when capacity is below 32 characters per member, else 0.
int GetBitfieldAsString(const char* key, const char* tag, int value, char* text, int capacity);

// Index of the lowest set bit of mask among the bits 0 .. w - 2 of a
// format w bits wide; w - 1 when none of them is set.
uint32_t getBitShiftFromMask(uint32_t mask, int format);
// An integer of the format's width (16 bits for INT16, BITFIELD16, UINT16,
// 32 bits for INT32, BITFIELD32, UINT32, else 8), read as unsigned; 0 for a
// null address.
uint32_t getBitfieldValue(int format, const void* address);

// Frees every entry with its members (the server's shutdown).
void rmvBitFieldList();

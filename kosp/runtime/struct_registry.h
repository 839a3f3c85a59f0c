#pragma once

#include <atomic>
#include <cstdint>

// The registry of structure layouts. A kosp value of format STRUCT is a
// record whose layout is named by a tag of at most 16 characters; for each
// tag the registry keeps the fields with their element count, format, offset
// in the packed wire form and offset in the host's record.
//
// The registry is a process-wide list, newest first. It takes no lock:
// entries are complete before they are linked at the head, and an entry
// still without fields (wire size 0) is ignored by lookups. Freeing must not
// overlap any other use.

struct StructListEntry;

// One field of a layout. Field lists hold the fields newest first.
struct StructField {
    int32_t count;      // elements; a count of 0 ends the list for conversions
    int32_t format;     // kosp::DataFormat
    int32_t wireOffset; // offset within the packed record
    int32_t hostOffset; // offset within the host's record
    char name[16];
    char nestedTag[16]; // layout of each element of a STRUCT field
    StructListEntry* owner; // set when the layout is sealed
    StructField* next;
};

// One key: the "/context/server" from which a definition came.
struct StructKey {
    char key[66];
    StructKey* next;
};

struct StructListEntry {
    char tag[16];          // compared with case, not terminated when full
    int32_t wireSize;      // packed size of one record; 0 until it has a field
    int32_t hostSize;      // size of one host record, set at sealing
    int32_t reservedCount; // records reserved at sealing
    int32_t sealed;
    int32_t variableLength; // has a field of a variable-length format
    void* reserve;          // reservedCount x hostSize zeroed bytes
    StructKey* keys;        // newest first; none for a local definition
    StructField* fields;    // newest first
    StructListEntry* next;
};

// Head of the registry, newest first.
extern std::atomic<StructListEntry*> structList;
// Structure logging (seals are logged while it is set).
extern std::atomic<int32_t> logStructureEntries;
// Boolean marshalling: while set, a BOOLEAN field is one byte per element in
// the host record and an int32 (0 or 1) on the wire.
extern std::atomic<int32_t> gMarshallBooleanAsByte;

// Lookup. key: null or empty for none; "/context/server"; a context name,
// with extra the server name (or null); or "_NEXT_", with extra the entry at
// which the search starts (inclusive). A found entry without fields counts
// as not found.
StructListEntry* findstructEx(const char* tag, const char* key = nullptr, const void* extra = nullptr);
StructListEntry* findstruct(const char* tag);
StructListEntry* FindStruct(const char* tag);
StructListEntry* GetStructFromTag(const char* tag);
// With the key when it begins with "/", otherwise without.
StructListEntry* GetStructFromTagEx(const char* tag, const char* key);
int containsStructKey(const StructKey* keys, const char* key);
int getFieldFormat(const StructListEntry* entry, const char* name);
int getFieldSize(const StructListEntry* entry, const char* name);
int GetStructSize(const char* tag);
int StructIsBlittable(const char* tag);
int GetStructStatus(const char* tag);
int isInvalidStructureTag(const char* name);
int isAllowedStructFormat(int format);

// Registration.
StructListEntry* getTaggedStruct(const char* tag);
int addtostruct(StructField** fields, int host_offset, int count, int format, const char* nested_tag,
                const char* name);
int addKeyToStruct(StructListEntry* entry, const char* key);
int fillstruct(const char* tag, int host_offset_or_size, int count, int format);
int AddFieldToStruct(const char* tag, int host_offset, int count, int format, const char* name);
int SealTaggedStruct(const char* tag, int host_size, int reserved_count);
int SetMarshallBooleanAsByte(int value);
int GetMarshallBooleanAsByte();
void markStructRegistry();
// The mark: entries from it to the end are the system-defined layouts.
StructListEntry* getStructRegistryMark();

// Queries and listings. count is in and out (capacity in, needed or filled
// out).
int queryStructFormat(const char* tag, void* answer, int answer_format, int* count);
int GetStructFormat(const char* tag, void* answer, int* count);
int getRegisteredStructNames(char* names, int* count, int name_format, int with_keys, int all);
int dumpRegisteredStrucures();

// Release.
StructField* freeStruct(StructField* fields);
void freeStructKeys(StructKey* keys);
void freeStructList(int all);
void flushStructCache();

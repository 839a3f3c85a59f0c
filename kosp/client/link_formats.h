#pragma once
// How the data of a link is sized, put on the wire and delivered into the
// caller's buffer, format by format: structures (converted between the
// caller's layout and the packed wire form by the structure registry),
// the adjustable-length formats STRING, ASPECTRUM, AIMAGE and KEYVALUE
// (flattened for the request, unpacked into a buffer of the link on
// arrival), the formats whose record points to a body (IMAGE, GSPECTRUM),
// history data (HISTORY, carrying the format its tag names) and
// multi-dimensional arrays (MDA).
#include <cstdint>

struct ConTblEntry;
struct DTYPE;
struct StructListEntry;

// "/context/server": the key under which a server's structures are
// registered. context and server are fields of at most 32 characters.
void linkStructKey(char* key, int keySize, const char* context, const char* server);
// The structure that a tag (16 characters, maybe without terminator) names
// for a key, or null.
const StructListEntry* linkStruct(const char* tag, const char* key);

// The sizes of one side of a request.
struct LinkDataSize {
    int64_t bytes;     // output: what the caller's buffer takes; input: the wire form
    int64_t wireCount; // the size the request names (sizeOut or sizeIn)
    int code;          // 0, or the completion code of a size that cannot be known
};
// An adjustable-length input is sized as its flattened form (count: bytes).
LinkDataSize linkInputSize(const DTYPE* input, const char* key);
// An adjustable-length output is sized as the link's copy of it (count:
// bytes of wire room).
LinkDataSize linkOutputSize(const DTYPE* output, const char* key);

// The wire form of an input of size.bytes bytes (malloc'ed, the caller frees
// it), or null with *code set: 51 out of memory, 103 a structure that does
// not convert.
char* cpyInputDataBytes(const DTYPE* input, int64_t bytes, const char* key, int* code);

// Flattens an input of STRING, ASPECTRUM, AIMAGE or KEYVALUE into one
// buffer that the request carries: a descriptor of this thread (overwritten
// by its next call) whose count is the buffer's bytes and whose tag is the
// element count in decimal; its data is malloc'ed and belongs to the
// caller. Null when memory runs out.
DTYPE* remapAdjustableInputData(DTYPE* input);

// The link's own descriptor of an adjustable-length output: the caller's,
// with the wire room in bytes as count and the caller's element count in
// decimal as tag.
DTYPE adjustableOutputDescriptor(const DTYPE& output);

// 1 for a format whose data is just its elements one after another (no
// header, body, structure layout or carried format).
int hasPlainElements(int format);

// Bytes of a link's output buffer at dataOut.
// The element count a re-attached link asks for the caller's output buffer.
int assignedOutputCount(const ConTblEntry* e);
int64_t linkOutputRoom(const ConTblEntry* e);
// Bytes that copyLinkOutput may move for a link or a caller's descriptor
// (null: 0): the buffer's bytes, and for MDA the values behind the header
// too.
int64_t linkCopyBytes(const ConTblEntry* e);
int64_t descriptorRoom(const DTYPE* d, const char* key);
// Bytes an answer to the link may carry.
int64_t linkWireBytes(const ConTblEntry* e);

// 1 when the size of the link's answers is only known when they arrive:
// the adjustable-length formats and structures that are not blittable.
int hasVolatileDataSize(const ConTblEntry* e);
// Lets a link take an answer of numBlks blocks of mtu bytes: its block map
// grows, and with isVolatile its wire size too (never the caller's buffer).
// 0, or 51 when the map cannot be made, 25 for a volatile answer beyond
// 64 MiB.
int assertBufferCapacity(ConTblEntry* e, int numBlks, int mtu, int isVolatile);

// The count of texts or records that an adjustable-length output's tag
// holds (0 when it holds none).
int64_t taggedCount(const char* tag);
// Bytes of one element of an adjustable-length output in the caller's
// array: a text pointer or a record that points to its body.
int64_t adjustableRecordSize(int format);

// Copies a delivered output between two buffers of the same format, each
// of the bytes linkCopyBytes gives; a record that points to a body gets
// the body copied into its own body.
void copyLinkOutput(void* dst, int64_t dstRoom, const void* src, int64_t srcRoom, int format);

// The buffer of a link given no caller's buffer: room bytes and what the
// format's record needs beside them, zeroed, its body pointer set behind
// the record. Null when memory runs out.
void* allocLinkOutput(int64_t room, int format, uint32_t* ownedSize);

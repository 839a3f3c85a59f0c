#pragma once

// The three small bit sets that go with a kosp format: the array type of a
// property's value, the access mode of a call and the transfer mode of a
// link, with their text forms as configuration files and listings use them.

namespace kosp {

enum ArrayType : int {
    AT_SCALAR = 1,
    AT_SINGLE = 2,
    AT_DOUBLE = 4,
    AT_BOOLEAN = 8,
    AT_CHANNEL = 16,
    AT_SPECTRUM = 32,
    AT_STRUCTURED = 64,
    AT_UNSTRUCTURED = 128,
};

enum AccessMode : int {
    ACC_READ = 0x1,
    ACC_WRITE = 0x2,
    ACC_SYNC = 0x8,
    ACC_STATIC = 0x80,
    ACC_FORCEOUTPUT = 0x100,
    ACC_NETWORK = 0x200,
    ACC_XREAD = 0x800,
    ACC_ASYNC = 0x1000,
    ACC_CONNECT = 0x2000,
    ACC_INDEPENDENT = 0x8000, // the sign bit of the 16-bit mode
};

enum TransferMode : int {
    XF_CANCEL = 0,
    XF_SINGLE = 1,
    XF_DATACHANGE = 2,
    XF_TIMER = 3,
    XF_REGISTER = 4,
    XF_RECEIVE = 5,
    XF_EVENT = 6,
    XF_INVALID = 7,
    XF_BASE_MASK = 0x7,
    XF_NODUPLICATES = 0x10,
    XF_SEEKPATTERN = 0x20,
    XF_MISSPATTERN = 0x40,
    XF_STREAM = 0x80,
    XF_SYNCGROUP = 0x100,
    XF_NETWORK = 0x200,
    XF_USEONERROR = 0x400,
    XF_GROUPED = 0x1000,
    XF_CONNECT = 0x2000,
    XF_WAIT = 0x4000,
    XF_SYNCNOTIFY = 0x8000,
};

} // namespace kosp

// Texts returned by these functions are constant or live in a buffer of the
// calling thread, valid until its next call of the same function. A null
// text gives 0 from every parser; unknown words are ignored.

int getArrayType(const char* text);
int GetArrayTypeFromString(const char* text);
const char* GetArrayTypeAsString(int type);
// Row length of a two-dimensional array type (".DOUBLE.10X20" gives 20).
short getArrayRowLength(const char* text);
short GetArrayRowLengthFromString(const char* text);

short mtoi(const char* text);
short GetAccessMode(const char* text);
const char* itom(int mode);
const char* GetAccessAsString(int mode);

short getTransferMode(const char* text);
short GetTransferMode(const char* text);
const char* GetModeAsString(int mode);
int isActiveTransferMode(int mode);

#pragma once

#include <atomic>
#include <cstdint>

// Data format codes of kosp values: names both ways, element sizes, the
// compound formats with a header and a body, and the classification that
// the link, server, conversion and swapping code ask.
//
// Every function reduces a code to n = code % 256 (sign of the code), so
// 256 + n and 768 + n count as 512 + n; a negative n is an unknown format.

struct DTYPE;

namespace kosp {

enum DataFormat : int {
    FMT_DOUBLE = 512,
    FMT_INT16 = 513,
    FMT_BYTE = 514,
    FMT_INT32 = 515,
    FMT_CHAR = 516,
    FMT_FLOAT = 517,
    FMT_INT64 = 518,
    FMT_STRUCT = 519,
    FMT_NAME8 = 520,
    FMT_NAME16 = 521,
    FMT_NAME16FLTINT = 522,
    FMT_BIT = 523,
    FMT_HITTS = 524,
    FMT_NAME32 = 525,
    FMT_FLTINT = 526,
    FMT_INTINT = 527,
    FMT_INTFLTINT = 530,
    FMT_NAME48 = 531,
    FMT_NAME8I = 532,
    FMT_NAME16I = 533,
    FMT_NAME32I = 534,
    FMT_NAME48I = 535,
    FMT_USTRING = 536,
    FMT_FLTFLTINT = 537,
    FMT_FLTINTINT = 538,
    FMT_FILTER = 539,
    FMT_SPECTRUM = 540,
    FMT_ADDRESS = 541,
    FMT_WINDOW = 542,
    FMT_POINT = 543,
    FMT_INTFLTSHTSHT = 544,
    FMT_BOOLEAN = 545,
    FMT_IIFF = 546,
    FMT_FIFI = 547,
    FMT_NAME64 = 548,
    FMT_NAME64I = 549,
    FMT_INTDBL = 550,
    FMT_FLTDBL = 551,
    FMT_DBLDBL = 552,
    FMT_NAME16DBLDBL = 553,
    FMT_NAME16INTINT = 554,
    FMT_INTINTINT = 555,
    FMT_NAME32DBLDBL = 556,
    FMT_NAME64DBLDBL = 557,
    FMT_UNAME = 558,
    FMT_XML = 559,
    FMT_DBLDBLDBL = 560,
    FMT_NAME64DBLDBLDBL = 561,
    FMT_BITFIELD8 = 562,
    FMT_BITFIELD16 = 563,
    FMT_BITFIELD32 = 564,
    FMT_BITFIELD_RESERVED = 565,
    FMT_NAME64DBL = 566,
    FMT_IMAGE = 567,
    FMT_HISTORY = 568,
    FMT_STRING = 569,
    FMT_ASPECTRUM = 570,
    FMT_AIMAGE = 571,
    FMT_KEYVALUE = 572,
    FMT_DBLTIME = 573,
    FMT_NAME64TIME = 574,
    FMT_MDA = 575,
    FMT_UINT16 = 576,
    FMT_UINT32 = 577,
    FMT_UINT64 = 578,
    FMT_GSPECTRUM = 579,
    FMT_DEFAULT = 766,
    FMT_NULL = 767,
};

// Host records of the compound formats. A variable-length format keeps,
// right after its header, the body buffer size (counted in body elements)
// and, at the next 8-byte boundary, the body pointer.
struct SpectrumHeader {
    char comment[80];
    int32_t tm;
    float start;
    float inc;
    int32_t status;
};
static_assert(sizeof(SpectrumHeader) == 96);

struct GSpectrumHeader {
    char comment[80];
    int32_t id;
    int32_t tm;
    float start;
    float inc;
    int32_t status;
    int32_t groups;
    int32_t group_size;
    float group_inc;
    int32_t stat_mask;
    float statistics[24];
    int32_t timing_param[8];
};
static_assert(sizeof(GSpectrumHeader) == 244);

struct ImageHeader {
    int32_t baseTag;
    int32_t cameraPortId;
    int32_t version;
    int32_t totalLength;
    int32_t timestampSec;
    int32_t timestampUSec;
    char cameraPort[64];
    int32_t sourceWidth;
    int32_t sourceHeight;
    int32_t aoiWidth;
    int32_t aoiHeight;
    int32_t xStart;
    int32_t yStart;
    int32_t bytesPerPixel;
    int32_t effBitsPerPixel;
    int32_t horzBinning;
    int32_t vertBinning;
    int32_t sourceFormat;
    int32_t imageFormat;
    int32_t frameNumber;
    int32_t evnNum;
    float xScale;
    float yScale;
    float imageRotation;
    float fspare1;
    float fspare2;
    float fspare3;
    int32_t imageFlags;
    int32_t ispare1;
    int32_t ispare2;
    int32_t ispare3;
    int32_t appFrameSize;
};
static_assert(sizeof(ImageHeader) == 188);

// SPECTRUM: the header with its 4096 floats inline.
struct SpectrumRecord {
    SpectrumHeader hdr;
    float data[4096];
};
static_assert(sizeof(SpectrumRecord) == 16480);

// ASPECTRUM: header, float count, pointer to the floats.
struct ASpectrumRecord {
    SpectrumHeader hdr;
    int32_t bufferSize;
    float* data;
};
static_assert(sizeof(ASpectrumRecord) == 112);

// IMAGE and AIMAGE: header, byte count, pointer to the bytes.
struct ImageRecord {
    ImageHeader hdr;
    int32_t bufferSize;
    uint8_t* data;
};
static_assert(sizeof(ImageRecord) == 200);

// GSPECTRUM: header, float count, pointer to the floats.
struct GSpectrumRecord {
    GSpectrumHeader hdr;
    int32_t bufferSize;
    float* data;
};
static_assert(sizeof(GSpectrumRecord) == 256);

// One dimension of a multi-dimensional array.
struct MdaDimension {
    int32_t length;
    int32_t reserved;
    char label[16];
    char units[16];
    float minimum;
    float maximum;
};
static_assert(sizeof(MdaDimension) == 48);

inline constexpr int kMdaMaxDimensions = 6;

// MDA: a multi-dimensional array record, as MakeMDA fills it.
struct MdaRecord {
    char name[80];
    int32_t numberOfDimensions;
    int32_t elementFormat;
    MdaDimension dimensions[kMdaMaxDimensions];
    void* data;
};
static_assert(sizeof(MdaRecord) == 384);

} // namespace kosp

// Process-wide switch: while not 0 every format counts as taggable. The
// bridge sets it once when it starts the library.
extern std::atomic<int32_t> DataTagging;

// Names. The returned text is constant or lives in a buffer of the calling
// thread, valid until its next call of the same function.
const char* itof(int format);
const char* GetFormatAsString(int format);
// Format code of a name (any case, alias accepted, cut at its first ".");
// 767 for a null or unknown name.
int ftoi(const char* name);
int GetFormatFromString(const char* name);

// Sizes.
int GetFormatSize(int format);
int GetFormatHeaderSize(int format);
int GetFormatTypeSize(int format);
int GetFormatStandardCapacity(int format);
int GetFormatDataType(int format);
int GetNumberSegments(int format);
short getPrimaryFormat(int format);
short getElevatedMcaFormat(int format);
// Bytes that one element of a named format or registered structure carries:
// -2 for STRUCT and HISTORY, -62 for a name that is neither.
int getCarriedFormatSize(const char* name);
// Bytes that a descriptor describes (0 for null).
int GetFormatSizeInBytesFromDataType(const DTYPE* dtype);

// Body accessors of a variable-length host record (null or 0 for a null
// record or a format without the field; MDA is not served).
void* GetFormatBodyPtr(const void* record, int format);
void** GetFormatBodyPtrAddr(void* record, int format);
int GetFormatBodyBufferSize(const void* record, int format);
int32_t* GetFormatBodyBufferSizeAddr(void* record, int format);

// Predicates, 1 or 0.
int isIntegerFormat(int format);
int isNumberFormat(int format);
int isSimpleFormat(int format);
int isSimpleStringFormat(int format);
int isStringFormat(int format);
int isTaggableFormat(int format);
int isVariableLengthFormat(int format);
int isQueueableFormat(int format);
// Compares the whole code (569 to 572), without reduction.
int isAdjustableLengthFormat(int format);
int isTimeFormat(int format);
int IsIntegerFormat(short format);
int IsNumberFormat(short format);
int IsSimpleFormat(short format);
int IsSimpleStringFormat(short format);
int IsStringFormat(short format);
int IsTaggableFormat(short format);
int IsVariableLengthFormat(short format);

// Fills a 384-byte MDA record; the variable arguments are one pointer to a
// kosp::MdaDimension per dimension (at most 6 are read). 20 for a null
// record or dimension pointer, 23 for fewer than one dimension.
int MakeMDA(void* record, const char* name, int element_format, void* data, int number_of_dimensions, ...);

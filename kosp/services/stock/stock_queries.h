#pragma once
// The answers of the stock queries that need no more than the stock table,
// the structure and bitfield registries and a module's property records:
// STOCKPROPS, NSTOCKPROPS, the property record and name forms of PROPS and
// PROPERTIES, STRUCTURES, NSTRUCTURES, STRUCTFORMAT and BITFIELDFORMAT.
// Each works on a call frame taken from the contract and never writes past
// the output buffer it was given; the server's handlers fill the frame,
// stamp the contract and take the returned size back.

#include <cstddef>
#include <cstdint>

#include "kosp/net/query_records.h"

namespace kosp::stock {

// What a stock handler reads of its contract, and the size it answers.
struct StockCall {
    const char* property = "";
    const char* device = "";
    const char* eqm = "";
    int32_t sizeIn = 0;
    int32_t sizeOut = 0;      // elements; bytes for STRUCT and STRING
    int formatIn = 767;       // format codes
    int formatOut = 767;
    int access = 1;
    char tagIn[17] = "";
    char tagOut[17] = "";
    const char* input = nullptr;   // sizeIn elements of formatIn, host form
    char* output = nullptr;        // room for sizeOut elements of formatOut
    int32_t returnedSize = 0;      // preset to sizeOut
};

// Reads a text input: char up to 64 characters, or NAME8 to NAME64 with
// exactly one element, into text (65 characters). 0; 2 for another format,
// 23 for a name format with more than one element, 20 without input.
int readStockInputText(const StockCall& call, char* text);

// Writes element index of the output as a number in the output format
// (double, float, INT16, UINT16, INT32 or UINT32; integers truncated toward
// zero within their range); false for another format.
bool writeNumberElement(StockCall& call, int index, double value);

// Writes one number in the output format (double, INT16, UINT16, INT32,
// UINT32 or float): 73 unless sizeOut is 1, 2 for another format.
int writeStockNumber(StockCall& call, int value);

// The size of the property records that the output tag and size choose
// (below), 0 when none fits.
int propertyRecordSize(const StockCall& call);

// Writes count records of size bytes, record i by fill(i, out), as many as
// the output holds; the returned size becomes the bytes written when fewer
// than fit.
template <typename Fill>
void writeRecords(StockCall& call, int count, int size, Fill fill)
{
    const int capacity = call.sizeOut / size;
    const int n = count < capacity ? count : capacity;
    for (int i = 0; i < n; ++i) fill(i, call.output + static_cast<std::size_t>(i) * static_cast<std::size_t>(size));
    if (n < capacity) call.returnedSize = n * size;
}

// The property records in the form that the output tag and size choose:
// "PRPQSr4" records for that tag and a multiple of 432 bytes, "XPQS" for
// that tag and a multiple of 224, else "PQSX" for a multiple of 188, else
// "PQS" for a multiple of 68, else 2. As many as fit; the returned size
// becomes the bytes written when fewer than fit.
int writePropertyRecords(StockCall& call, const PrpQueryRecord* rows, int count);

// The property names of the rows for a name (NAME16 to NAME64), USTRING or
// STRING output (a name equal to either of the two before it is left out).
// 161 when none is written, 2 for another format; else 0, or 16512 when
// deviceDependent (the list may differ per device).
int writePropertyNames(StockCall& call, const PrpQueryRecord* rows, int count, bool deviceDependent);

// Keeps, in order, the rows whose property equals name (64 characters
// without regard to case); each kept row gets their number as overloads and,
// when alias is not empty, the alias as its property. Returns the number
// kept.
int keepPropertyRows(PrpQueryRecord* rows, int count, const char* name, const char* alias);

// Entry kinds of METAPROPERTIES.
enum MetaEntryKind : int {
    kMetaDesc = 1,
    kMetaHist = 2,
    kMetaOnline = 4,
    kMetaEgu = 8,
    kMetaXEgu = 16,
    kMetaMax = 32,
    kMetaXMax = 64,
    kMetaAll = 127,
};
// The entry kinds that a METAPROPERTIES input text chooses: a text
// beginning with '.' lists suffixes separated by commas; any other text is a
// property name (copied to property, 65 characters), and it and an empty
// text choose every kind.
int metaEntryChoice(const char* text, char* property);
// The meta-property entries of the rows (in order, a row equal to the one
// before left out) in the output form: "PRPQSr4" records, names, USTRING or
// STRING. 2 and 62 for refused forms, 161 without rows.
int writeMetaPropertyEntries(StockCall& call, const PrpQueryRecord* rows, int count, int kinds,
                             bool moduleHasDevicePropertyLists);

// A stock table row as a property record.
void stockRowRecord(int row, PrpQueryRecord* record);

// STOCKPROPS and NSTOCKPROPS.
int stockPropsAnswer(StockCall& call);
int nstockPropsAnswer(StockCall& call);

// STRUCTURES, NSTRUCTURES, STRUCTFORMAT and BITFIELDFORMAT; the device
// "ALL" lists the server's own structures too.
int structListAnswer(StockCall& call);
int nstructListAnswer(StockCall& call);
int taggedStructAnswer(StockCall& call);
int bitfieldStructAnswer(StockCall& call);

} // namespace kosp::stock

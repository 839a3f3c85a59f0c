#include "kosp/net/query_records.h"

#include <cstring>

#include "kosp/runtime/fixed_text.h"

namespace kosp::stock {

namespace {

// Offsets of the server and property parts in a 192-byte redirection
// target (context 32, server 32, device 64, property 64).
constexpr int kRedirServer = 32;
constexpr int kRedirProperty = 128;

// Copies a fixed-width field into a narrower or wider one.
template <size_t N, size_t M>
void copyField(char (&to)[N], const char (&from)[M])
{
    char text[M + 1];
    std::memcpy(text, from, M);
    text[M] = 0;
    detail::copy_fixed(to, N, text);
}

void copyPart(char* to, size_t width, const char* from, size_t fromWidth)
{
    const size_t n = strnlen(from, fromWidth < width ? fromWidth : width);
    std::memcpy(to, from, n);
    std::memset(to + n, 0, width - n);
}

// The fields the long record shares with the short ones, by name, copied
// either way; the redirection differs in layout and is copied apart.
template <typename To, typename From>
void copyShared(const From& from, To* to)
{
    copyField(to->property, from.property);
    copyField(to->description, from.description);
    copyField(to->tagOut, from.tagOut);
    copyField(to->tagIn, from.tagIn);
    copyField(to->units, from.units);
    to->min = from.min;
    to->max = from.max;
    to->sizeOut = from.sizeOut;
    to->sizeIn = from.sizeIn;
    to->overloads = from.overloads;
    to->historyShort = from.historyShort;
    to->historyLong = from.historyLong;
}

// The formats, access, graph and range fields of "PRPQSr4" and "XPQS".
template <typename To, typename From>
void copyFormatsAndRange(const From& from, To* to)
{
    to->formatOut = from.formatOut;
    to->formatIn = from.formatIn;
    to->access = from.access;
    to->graphType = from.graphType;
    copyField(to->rangeUnits, from.rangeUnits);
    to->rangeMin = from.rangeMin;
    to->rangeMax = from.rangeMax;
    to->numRows = from.numRows;
    to->rowSize = from.rowSize;
    to->arrayType = from.arrayType;
}

template <typename Short>
void commonToShort(const PrpQueryRecord& from, Short* to)
{
    copyShared(from, to);
    copyPart(to->redirection, 16, from.redirection + kRedirServer, 32);
    copyPart(to->redirection + 16, 16, from.redirection + kRedirProperty, 64);
}

} // namespace

void toXPQS(const PrpQueryRecord& from, XPropertyQueryRecord* to)
{
    std::memset(to, 0, sizeof(*to));
    commonToShort(from, to);
    copyFormatsAndRange(from, to);
}

void toPQSX(const PrpQueryRecord& from, PropertyQueryExRecord* to)
{
    std::memset(to, 0, sizeof(*to));
    commonToShort(from, to);
    to->formats[0] = from.formatOut;
    to->formats[1] = from.formatIn;
    to->formats[2] = from.access;
    to->formats[3] = from.graphType;
}

void toPQS(const PrpQueryRecord& from, PropertyQueryRecord* to)
{
    std::memset(to, 0, sizeof(*to));
    copyField(to->property, from.property);
    copyField(to->description, from.description);
    to->size = static_cast<int16_t>(from.sizeOut);
    to->format = from.formatOut;
    to->access = from.access;
}

void fromXPQS(const XPropertyQueryRecord& from, PrpQueryRecord* to)
{
    std::memset(to, 0, sizeof(*to));
    copyShared(from, to);
    copyPart(to->redirection + kRedirServer, 32, from.redirection, 16);
    copyPart(to->redirection + kRedirProperty, 64, from.redirection + 16, 16);
    copyFormatsAndRange(from, to);
}

} // namespace kosp::stock

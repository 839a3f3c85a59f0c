#pragma once

#include <cstdint>

#include "kosp/runtime/dtype.h"

// Conversion of kosp values between data formats: a descriptor's values read
// into a plain array of one numeric type (GetValuesAs...), a plain array
// stored into a descriptor in the descriptor's own format (PutValuesFrom...),
// both for buffers of any format and element stride (GetValuesAsAny,
// PutValuesFromAny), and the exchange between a server property's stored
// value and a call (PropertyDataExchange).
//
// All return a completion code: 0, 2 for a pair of formats not converted,
// 20 for a null argument or a stride too small, 23 for bad counts or
// indexes. Descriptors are never changed; only the buffers are written.
//
// Numbers keep their sign as their format has it: UINT16, UINT32 and UINT64
// values read as unsigned numbers, so that floating-point and wider integer
// targets receive the unsigned value; same-width and narrower integer
// targets receive the low bits. Floating point to integer truncates toward
// zero and saturates at the bounds that each target states below; NaN
// gives 0.
//
// The workers (leading underscore) take a last argument, the boolean
// override: when nonzero, BOOLEAN elements are 32-bit whatever the process
// switch for byte booleans says. The public functions pass 0.

// Reads min(source count, capacity) values into the target array. Byte,
// short and unsigned short targets go through a saturating 32-bit integer
// and keep its low bits; long saturates at the 32-bit bounds, unsigned long
// at 0 and 2^32-1, the 64-bit targets at theirs.
int GetValuesAsByte(const DTYPE* source, uint8_t* target, int capacity);
int GetValuesAsShort(const DTYPE* source, int16_t* target, int capacity);
int GetValuesAsUnsignedShort(const DTYPE* source, uint16_t* target, int capacity);
int GetValuesAsLong(const DTYPE* source, int32_t* target, int capacity);
int GetValuesAsUnsignedLong(const DTYPE* source, uint32_t* target, int capacity);
int GetValuesAsDLong(const DTYPE* source, int64_t* target, int capacity);
int GetValuesAsUnsignedDLong(const DTYPE* source, uint64_t* target, int capacity);
int GetValuesAsFloat(const DTYPE* source, float* target, int capacity);
int GetValuesAsDouble(const DTYPE* source, double* target, int capacity);

int _GetValuesAsByte(const DTYPE* source, uint8_t* target, int capacity, int override);
int _GetValuesAsShort(const DTYPE* source, int16_t* target, int capacity, int override);
int _GetValuesAsUnsignedShort(const DTYPE* source, uint16_t* target, int capacity, int override);
int _GetValuesAsLong(const DTYPE* source, int32_t* target, int capacity, int override);
int _GetValuesAsUnsignedLong(const DTYPE* source, uint32_t* target, int capacity, int override);
int _GetValuesAsDLong(const DTYPE* source, int64_t* target, int capacity, int override);
int _GetValuesAsUnsignedDLong(const DTYPE* source, uint64_t* target, int capacity, int override);
int _GetValuesAsFloat(const DTYPE* source, float* target, int capacity, int override);
int _GetValuesAsDouble(const DTYPE* source, double* target, int capacity, int override);

// Stores min(target count, count) values into the target in its own format;
// target element i receives source element (start + i) modulo count.
int PutValuesFromDoubleEx(DTYPE* target, const double* source, int count, int start);
int PutValuesFromFloatEx(DTYPE* target, const float* source, int count, int start);
int PutValuesFromLongEx(DTYPE* target, const int32_t* source, int count, int start);
int PutValuesFromUnsignedLongEx(DTYPE* target, const uint32_t* source, int count, int start);
int PutValuesFromDLongEx(DTYPE* target, const int64_t* source, int count, int start);
int PutValuesFromUnsignedDLongEx(DTYPE* target, const uint64_t* source, int count, int start);
int PutValuesFromShortEx(DTYPE* target, const int16_t* source, int count, int start);
int PutValuesFromUnsignedShortEx(DTYPE* target, const uint16_t* source, int count, int start);
int PutValuesFromByteEx(DTYPE* target, const uint8_t* source, int count, int start);

int _PutValuesFromDoubleEx(DTYPE* target, const double* source, int count, int start, int override);
int _PutValuesFromFloatEx(DTYPE* target, const float* source, int count, int start, int override);
int _PutValuesFromLongEx(DTYPE* target, const int32_t* source, int count, int start, int override);
int _PutValuesFromUnsignedLongEx(DTYPE* target, const uint32_t* source, int count, int start, int override);
int _PutValuesFromDLongEx(DTYPE* target, const int64_t* source, int count, int start, int override);
int _PutValuesFromUnsignedDLongEx(DTYPE* target, const uint64_t* source, int count, int start, int override);
int _PutValuesFromShortEx(DTYPE* target, const int16_t* source, int count, int start, int override);
int _PutValuesFromUnsignedShortEx(DTYPE* target, const uint16_t* source, int count, int start, int override);
int _PutValuesFromByteEx(DTYPE* target, const uint8_t* source, int count, int start, int override);

// Reads a descriptor into a buffer of any format whose elements are stride
// bytes apart; the buffer holds count elements and is filled from element
// start on (as a ring when the stride is above the format's size).
int GetValuesAsAny(const DTYPE* source, void* buffer, int format, int stride, int count, int start);
int _GetValuesAsAny(const DTYPE* source, void* buffer, int format, int stride, int count, int start,
                    int override);

// Stores a buffer of any format (elements stride bytes apart, count of them,
// read as a ring from start) into a descriptor in the descriptor's format.
// isSigned selects how 16-, 32- and 64-bit integers read.
int PutValuesFromAny(DTYPE* target, const void* source, int format, int isSigned, int stride, int count,
                     int start);

// 1 when two format codes are equal modulo 256, or are DBLDBL and DBLTIME,
// or NAME64DBL and NAME64TIME; else 0.
int _formatsEqual(int a, int b);

// Moves a server property's stored value (buffer, format, count) to a call's
// output, or from its input when the input has data (then the access bits
// must hold WRITE, else 73).
int PropertyDataExchange(void* buffer, int format, int count, DTYPE* output, const DTYPE* input, int access);

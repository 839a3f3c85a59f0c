#pragma once
// Outputs and inputs of the record formats (IMAGE, GSPECTRUM, MDA, HISTORY)
// between their wire form (a header with the body behind it) and the form a
// module's handler works with (a header whose body pointer points to the
// values, or records of a carried format).
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"

namespace kosp::server {

struct ContractListEntry;

namespace detail {

// What the output descriptor of one call was made of.
struct OutputRecordForm {
    int format = 0;
    int requested = 0;          // elements the descriptor offered the handler
    MdaRecord mda{};            // MDA: the handler's record; its values lie in the working buffer
    int elementSize = 0;        // MDA: bytes of one value
    int historyRecord = 0;      // HISTORY: bytes of one record (carried size + 16)
    bool bodySlot = false;      // IMAGE, GSPECTRUM: the body size and pointer were noted
    unsigned char slot[12] = {};
};

// The local record of an input with a header, pointing into the input buffer.
struct InputRecordForm {
    union {
        ImageRecord image;
        GSpectrumRecord spectrum;
        MdaRecord mda;
    };
    InputRecordForm() : mda{} {}
};

// Prepares the output descriptor (data, count) of a record format. 0 or the
// code that ends the call.
int prepareOutputRecordForm(ContractListEntry* contract, DTYPE* output, OutputRecordForm& form);
// After a call that returned data: brings the handler's answer into the wire
// form in the working buffer. returned (elements the handler gave, already
// cut to the request) becomes the count the contract keeps. 0 or a code.
int finishOutputRecordForm(ContractListEntry* contract, DTYPE* output, OutputRecordForm& form, int& returned);
// Points the input descriptor at a local record of the input. 0 or a code.
int prepareInputRecordForm(ContractListEntry* contract, DTYPE* input, InputRecordForm& form);

} // namespace detail
} // namespace kosp::server

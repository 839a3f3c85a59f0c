#pragma once
// Filters: a condition on a property somewhere in the system, such as
// "/CTX/SRV/DEV[MODE]==3", kept true or false by a TIMER link that reads the
// property every second. Local alarms and histories of a server point at a
// filter and act only while it holds.
#include <cstdint>
#include <vector>

// One term of a filter: the property's value compared with a number or text.
struct FilterComparison {
    int32_t comparator;   // 0 ==, 1 !=, 2 <, 3 >, 4 <=, 5 >=
    int32_t result;       // whether the term held at the last evaluation
    double value;         // the value text read as a decimal number
    char text[64];        // the value text (terminated within the field)
    FilterComparison* next;
};

struct FilterLink {
    int32_t active;       // 1 once the link is attached
    int32_t valid;        // whether the filter holds (1 at creation)
    int32_t linkId;
    int32_t parameter;    // the number of an "&t=" or "&s=" suffix, -1 for none
    unsigned char value[128];   // the property's value in the server's format
    char devName[256];    // /context/server/device[property]
    char comparison[64];  // the text from the first operator on
    FilterComparison* comparisons;   // newest first
    FilterLink* next;
    // The holders of the filter: a history record or an alarm entry that
    // asked for a filter already made shares it, and the last one to let
    // it go removes it.
    int32_t users;
};

// The filters of this process, newest first.
extern FilterLink* fltrLnkLst;

// A filter text taken apart, before any link is made.
struct FilterText {
    struct Term {
        int comparator;
        char value[64];
    };
    char device[256];          // /context/server/device[property]
    char comparison[64];       // the text from the first operator on
    int parameter = -1;
    std::vector<Term> terms;   // in the text's order
};
// 0, or 70 when the text has no operator or no device-property.
int parseFilterText(const char* text, FilterText* out);

// Parses a filter text and makes or finds its filter: device-property,
// operator, value, further terms after "||" or "&&" (an operator and a
// value, or a value alone with the operator before), and an optional
// "&t=N" / "&s=N" suffix giving the parameter. Null when the text cannot be
// parsed (logged with code 70) or the link cannot be attached.
FilterLink* getFilterLinkFromParsableString(const char* text);

// With a filter: adds a term to it. Without: the filter of the list with
// that device and a term of that value and comparator (one more holder),
// else a new filter whose link is attached now. Null when memory runs out
// or the attach fails.
FilterLink* getFilterLink(FilterLink* filter, const char* device, const char* value, int comparator, int parameter);

// The comparator of the operator text begins with; *length (may be null)
// gets the operator's length, 2 or 1.
int getFilterComparator(const char* text, int* length);
// "=", "!=", "<", ">", "<=", ">=", or "?".
const char* getComparatorString(int comparator);
// A filter as the console listings show it: its device-property, the first
// term's comparator and value, and "=> valid" or "=> not valid"; "NONE"
// without a filter. Returns text.
const char* filterListingText(const FilterLink* filter, char* text, int size);

// Lets a holder go of a filter: the last holder's call takes it out of the
// list, closes its link and frees it. A filter not in the list is left
// alone.
void rmvFilterLink(FilterLink* filter);
// Removes every filter; in a server, the local histories and alarm watches
// first forget theirs.
void flushFilterLinks();
// The console listing of the active filters; 0.
int dumpFilterLinks();

// The callback of a filter's link: evaluates the terms on each delivery.
void _cbFltrLnk(int linkId, int code, void* filter);

// The console rows "filterlinks" (get) and "filterlinks" (flush).
void registerFilterLinkRows();

namespace kosp::client::detail {
// Frees every filter without closing its link (the link table is going).
void forgetFilterLinks();
}

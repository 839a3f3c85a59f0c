/*
 * Keeps conditions on properties up to date for the alarms and histories that depend on them. A
 * filter text is taken apart into a device-property and terms, a filter is found in the list or
 * made with a timer link of its own, and the remaining terms are added to it. From then on the
 * link's deliveries reach _cbFltrLnk, which tests the terms against the received value and stores
 * the outcome in valid. The list, the terms and the holder counts are guarded by gFilterMutex,
 * while links are attached and closed with the mutex free. Removal therefore goes in a fixed
 * order: out of the list, close the link, free the memory.
 */
#include "kosp/client/filter_links.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/client/system_queries.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"

FilterLink* fltrLnkLst = nullptr;

namespace {

// Filters are made and removed on the server's threads and evaluated on the
// cycle thread: the list is changed, and a filter evaluated, only under this
// lock, so that a filter being removed is never evaluated after it is freed.
std::mutex gFilterMutex;
// The code of the latest delivery, one value for all filters. It lets the callback log a status
// when the code changes instead of on every reading.
std::atomic<int> gLastFilterCode{0};

constexpr int kParsingError = 70;
constexpr int kFilterIntervalMs = 1000;

bool isOperatorChar(char c) { return c == '!' || c == '<' || c == '>' || c == '='; }

// Copies text into a field of size bytes, cut and terminated.
void copyField(char* field, size_t size, const char* text)
{
    kosp::detail::copy_terminated(field, size, text);
}

// Compares addresses only and never reads through the argument, so it can be asked about a filter
// that may already be freed. The caller holds gFilterMutex.
bool inList(const FilterLink* filter)
{
    for (const FilterLink* f = fltrLnkLst; f != nullptr; f = f->next)
        if (f == filter) return true;
    return false;
}

// Releases the terms and the filter but neither unlinks it from the list nor closes its link; both
// are left to the caller.
void freeFilter(FilterLink* filter)
{
    FilterComparison* c = filter->comparisons;
    while (c != nullptr) {
        FilterComparison* next = c->next;
        free(c);
        c = next;
    }
    free(filter);
}

FilterComparison* makeComparison(int comparator, const char* value)
{
    auto* c = static_cast<FilterComparison*>(calloc(1, sizeof(FilterComparison)));
    if (c == nullptr) return nullptr;
    c->comparator = comparator;
    copyField(c->text, sizeof c->text, value);
    // Read from the stored text, which holds at most 63 characters. strtod stops at the first
    // character that does not fit, so "3.5 mm" gives 3.5, and text that does not begin with a
    // number gives 0.
    c->value = std::strtod(c->text, nullptr);
    return c;
}

// Terms are matched by their text, not their number: "3" and "3.0" are different terms, "on" and
// "ON" the same. The limit of 63 is the longest text the field holds. The caller holds
// gFilterMutex.
bool hasComparison(const FilterLink* filter, int comparator, const char* value)
{
    for (const FilterComparison* c = filter->comparisons; c != nullptr; c = c->next)
        if (c->comparator == comparator && strncasecmp(c->text, value, 63) == 0) return true;
    return false;
}

template <typename T>
bool compare(int comparator, T value, T operand)
{
    switch (comparator) {
    case 0: return value == operand;
    case 1: return value != operand;
    case 2: return value < operand;
    case 3: return value > operand;
    case 4: return value <= operand;
    case 5: return value >= operand;
    default: return false;
    }
}

// The sign of the text comparison is itself compared with 0, so one switch serves numbers and
// text. For value "abc" and operand "abd" strncasecmp is negative, so "<", "<=" and "!=" hold and
// the other three do not.
bool compareText(int comparator, const char* value, const char* operand)
{
    return compare(comparator, strncasecmp(value, operand, 64), 0);
}

// Evaluates the filter's terms on the link's current value; the code of a
// failed conversion, else 0.
int evaluate(FilterLink* filter, const ConTblEntry* link)
{
    // Cleared first, so that a return on a failed conversion leaves the filter not holding; the
    // callback then decides what the failure means.
    filter->valid = 0;
    int format = link->formatOut;
    // A second filter on the same property reads through a dependent link,
    // which receives its parent's bytes in the parent's (server's) format.
    if (format == kosp::FMT_DEFAULT && link->parentLink > 0) {
        if (const ConTblEntry* parent = linkEntry(link->parentLink)) format = parent->formatOut;
    }
    int truths = 0;
    int code = 0;
    int terms = 0;
    if (isNumberFormat(format)) {
        DTYPE d{};
        d.elementCount = 1;   // the terms compare the first value
        d.format = static_cast<int16_t>(format);
        d.data = link->dataOut;
        for (FilterComparison* c = filter->comparisons; c != nullptr; c = c->next, ++terms) {
            bool holds;
            // Equality is tested on 32-bit integers, the order operators on doubles. An operand of
            // 3.7 is therefore 3 for "==" and "!=", but stays 3.7 for "<", ">", "<=" and ">=".
            if (c->comparator == 0 || c->comparator == 1) {
                int32_t v = 0;
                if ((code = GetValuesAsLong(&d, &v, 1)) != 0) break;
                // The operand truncated to an integer; one beyond 32 bits
                // (or not a number) equals no 32-bit value.
                const double operand = std::trunc(c->value);
                if (operand >= INT32_MIN && operand <= INT32_MAX)
                    holds = compare(c->comparator, v, static_cast<int32_t>(operand));
                else
                    holds = c->comparator == 1;
            } else {
                double v = 0;
                if ((code = GetValuesAsDouble(&d, &v, 1)) != 0) break;
                holds = compare(c->comparator, v, c->value);
            }
            c->result = holds ? 1 : 0;
            truths += c->result;
        }
        if (code != 0) return code;
    } else if (isSimpleStringFormat(format) && link->dataOut != nullptr) {
        // One byte more than the 128 copied at most, so the terminator fits even when the buffer
        // is full and the received text has no zero of its own.
        char text[129];
        const size_t room = link->outBufferSize < 128 ? link->outBufferSize : 128;
        std::memcpy(text, link->dataOut, room);
        text[room] = 0;
        for (FilterComparison* c = filter->comparisons; c != nullptr; c = c->next, ++terms) {
            c->result = compareText(c->comparator, text, c->text) ? 1 : 0;
            truths += c->result;
        }
    }
    // The joiner is looked up in the filter's own text. With "==3||==5" and the value 5 one of two
    // terms is true, which is enough; joined by "&&" the same count would fail, because truths
    // must equal terms. A single term takes the second branch and decides alone.
    if (std::strstr(filter->comparison, "&&") != nullptr)
        filter->valid = truths == terms ? 1 : 0;
    else
        filter->valid = truths > 0 ? 1 : 0;
    return 0;
}

bool linkToLocalProcess(const ConTblEntry* link)
{
    // An index outside the FEC table counts as not local, so the table is never read beyond its
    // entries.
    const int fec = link->fecIndex;
    return FecTbl != nullptr && fec >= 0 && fec < numFecTblEntries.load() && (FecTbl[fec].addrFlags & 0x20) != 0;
}

// /ctx/srv/dev/prp becomes /ctx/srv/dev[prp]; false when the text has
// neither '[' nor '/' or is too long.
bool makeDeviceProperty(char* name, size_t size)
{
    strtrm(name);
    const size_t length = std::strlen(name);
    if (length == 0 || length > 252) return false;
    if (std::strchr(name, '[') != nullptr) return true;
    char* slash = std::strrchr(name, '/');
    // Turning the last slash into '[' keeps the length; the added ']' and the terminator need two
    // bytes more. "/CTX/SRV/DEV/MODE" has 17 characters and becomes "/CTX/SRV/DEV[MODE]", 18
    // characters in 19 bytes.
    if (slash == nullptr || length + 2 > size) return false;
    *slash = '[';
    std::strcat(name, "]");
    return true;
}

void refuse(const char* text)
{
    feclogEx(2, "could not parse filter string %s : %.32s", text, cc2str(kParsingError));
}

} // namespace

// Two-character operators are tried first, otherwise "<=5" would be read as "<" with the value
// "=5". It gives comparator 4 and length 2, "<5" gives 2 and length 1, and a single "=" means the
// same as "==". A null text yields 0 and length 1.
int getFilterComparator(const char* text, int* length)
{
    int n = 1;
    int comparator = 0;
    if (text != nullptr && text[0] != 0 && text[1] == '=' &&
        (text[0] == '=' || text[0] == '!' || text[0] == '<' || text[0] == '>')) {
        n = 2;
        comparator = text[0] == '=' ? 0 : text[0] == '!' ? 1 : text[0] == '<' ? 4 : 5;
    } else if (text != nullptr) {
        comparator = text[0] == '<' ? 2 : text[0] == '>' ? 3 : 0;
    }
    if (length != nullptr) *length = n;
    return comparator;
}

const char* getComparatorString(int comparator)
{
    // Indexed by comparator code, so the order must stay in step with getFilterComparator and the
    // switch in compare.
    static const char* const texts[] = {"=", "!=", "<", ">", "<=", ">="};
    return comparator >= 0 && comparator < 6 ? texts[comparator] : "?";
}

// Takes no lock: the caller must make sure that the filter is not removed during the call.
const char* filterListingText(const FilterLink* filter, char* text, int size)
{
    if (text == nullptr || size < 1) return "";
    if (filter == nullptr) {
        std::snprintf(text, static_cast<size_t>(size), "NONE");
        return text;
    }
    // The first term is the oldest of the list.
    const FilterComparison* first = filter->comparisons;
    while (first != nullptr && first->next != nullptr) first = first->next;
    std::snprintf(text, static_cast<size_t>(size), "%.256s %s %.64s => %s", filter->devName,
                  first != nullptr ? getComparatorString(first->comparator) : "", first != nullptr ? first->text : "",
                  filter->valid ? "valid" : "not valid");
    return text;
}

void _cbFltrLnk(int linkId, int code, void* reference)
{
    // This code changes nothing: the filter keeps the state of its previous delivery.
    if (code == 36) return;
    auto* filter = static_cast<FilterLink*>(reference);
    std::lock_guard<std::mutex> lock(gFilterMutex);
    // A delivery can arrive before the filter is entered in the list or after it was taken out.
    // The reference is used only once the list confirms it, and the lock then keeps it alive until
    // the end.
    if (filter == nullptr || !inList(filter)) return;
    const ConTblEntry* link = linkEntry(linkId);
    if (link == nullptr) return;
    // A code with the 0x4000 bit set still counts as a reading: the terms are evaluated, and the
    // error handling further down is skipped.
    if (code == 0 || (code & 0x4000) != 0) {
        const int failure = evaluate(filter, link);
        // A value that cannot be converted is treated from here on like a property that cannot be
        // read.
        if (failure != 0) code = failure;
    } else {
        filter->valid = 0;
    }
    if (code != gLastFilterCode.exchange(code))
        feclogEx(1, "filter link %s status now : %.32s", filter->devName, cc2str(code));
    if (code != 0 && (code & 0x4000) == 0) {
        // A filter whose property cannot be read holds, so that alarms and
        // histories are not silenced by a missing server; a local server
        // that is only starting is waited for.
        if (linkToLocalProcess(link)) {
            // The filter stays at not valid, as set above or at the start of evaluate.
            dbglog("ignoring filter link error %.32s to local process", cc2str(code));
        } else {
            filter->valid = 1;
        }
    }
}

// Works in three ways: it adds a term to a given filter, shares a listed one, or builds a new one.
// Only the last attaches a link, and it does so after the lock has been released.
FilterLink* getFilterLink(FilterLink* filter, const char* device, const char* value, int comparator, int parameter)
{
    if (device == nullptr || value == nullptr) return nullptr;
    char name[256];
    char text[64];
    copyField(name, sizeof name, device);
    copyField(text, sizeof text, value);
    strtrm(name);
    strtrm(text);
    {
        std::lock_guard<std::mutex> lock(gFilterMutex);
        if (filter != nullptr) {
            // New terms go to the head, which is why the first term of the text ends up last. The
            // filter is returned even if there was no memory for the term.
            if (FilterComparison* c = makeComparison(comparator, text)) {
                c->next = filter->comparisons;
                filter->comparisons = c;
            }
            return filter;
        }
        for (FilterLink* f = fltrLnkLst; f != nullptr; f = f->next)
            if (strncasecmp(f->devName, name, sizeof name) == 0 && hasComparison(f, comparator, text)) {
                // Each successful request counts as one holder and must be matched by one
                // rmvFilterLink call.
                ++f->users;
                return f;
            }
    }
    auto* f = static_cast<FilterLink*>(calloc(1, sizeof(FilterLink)));
    FilterComparison* first = f != nullptr ? makeComparison(comparator, text) : nullptr;
    if (first == nullptr) {
        free(f);
        feclogEx(2, "cannot create filter %s : %.32s", name, cc2str(60));
        return nullptr;
    }
    f->comparisons = first;
    f->parameter = parameter;
    f->linkId = -1;
    copyField(f->devName, sizeof f->devName, name);
    char dev[193];
    char prp[65];
    int code = parseFullDeviceName(name, dev, prp, 0);
    if (code == 0) {
        DTYPE out{};
        out.elementCount = sizeof f->value;
        out.format = kosp::FMT_DEFAULT;
        // The link is given the filter's own value field as its output, so the filter must outlive
        // the link.
        out.data = f->value;
        int lid;
        // Runs without gFilterMutex: the callback takes that mutex, which is not recursive, so a
        // delivery made from within the attach would lock up. A result of -85 repeats the attach;
        // other negative results become the positive code logged below.
        do {
            lid = _attachLink(dev, prp, &out, nullptr, 1, kFilterIntervalMs, asLinkCallback(_cbFltrLnk), kModeTimer,
                              kNoCallbackId, f, -1);
        } while (lid == -85);
        if (lid < 0) code = -lid;
        else f->linkId = lid;
    }
    if (code != 0) {
        feclogEx(2, "cannot create filter %s : %.32s", name, cc2str(code));
        freeFilter(f);
        return nullptr;
    }
    {
        // The filter is entered only when complete and attached; from here on the callback accepts
        // its deliveries. It starts as holding, so its users are not blocked before the first
        // reading.
        std::lock_guard<std::mutex> lock(gFilterMutex);
        f->active = 1;
        f->valid = 1;
        f->users = 1;
        f->next = fltrLnkLst;
        fltrLnkLst = f;
    }
    feclog("new filter %s : value %s %s is valid", f->devName, getComparatorString(comparator), text);
    return f;
}

// Works on a local copy, which it cuts up in place by writing zeros. "/CTX/SRV/DEV/MODE==3||5&t=7"
// gives parameter 7, comparison "==3||5", the terms 0 "3" and 0 "5", and the device
// "/CTX/SRV/DEV[MODE]".
int parseFilterText(const char* source, FilterText* out)
{
    if (source == nullptr || source[0] == 0 || out == nullptr) return kParsingError;
    *out = FilterText{};
    char text[512];
    copyField(text, sizeof text, source);

    out->parameter = -1;
    // A single '&' starts the suffix, a double one joins terms. The suffix is cut off before the
    // terms are read, otherwise it would become part of the last value.
    if (char* amp = std::strchr(text, '&'); amp != nullptr && amp[1] != '&') {
        *amp = 0;
        if (amp[1] == 't' || amp[1] == 's') {
            if (const char* eq = std::strchr(amp + 2, '=')) out->parameter = std::atoi(eq + 1);
        }
    }

    // The first operator of the text: the device-property never holds one,
    // so the earliest operator character starts the first term.
    char* op = text;
    while (*op != 0 && !isOperatorChar(*op)) ++op;
    if (*op == 0) return kParsingError;
    copyField(out->comparison, sizeof out->comparison, op);

    const char* joiner = std::strstr(op, "||") != nullptr ? "||" : "&&";
    char* rest = std::strstr(op, joiner);
    if (rest != nullptr) {
        *rest = 0;
        rest += 2;
    }
    int length = 1;
    // Also the default for the next term, should that one bring no operator of its own.
    int comparator = getFilterComparator(op, &length);
    FilterText::Term first{comparator, {}};
    copyField(first.value, sizeof first.value, op + length);
    strtrm(first.value);
    out->terms.push_back(first);
    *op = 0;
    // Comes after the first term is read, because the zero that ends the device text overwrites
    // the operator's first character.
    copyField(out->device, sizeof out->device, text);
    if (!makeDeviceProperty(out->device, sizeof out->device)) return kParsingError;

    while (rest != nullptr) {
        char* term = rest;
        rest = std::strstr(term, joiner);
        if (rest != nullptr) {
            *rest = 0;
            rest += 2;
        }
        while (*term == ' ' || *term == '\t') ++term;
        // The comparator carries over from term to term: "==3||5||>8||9" gives the comparators 0,
        // 0, 3 and 3.
        if (isOperatorChar(*term)) {
            comparator = getFilterComparator(term, &length);
            term += length;
        }
        FilterText::Term t{comparator, {}};
        copyField(t.value, sizeof t.value, term);
        strtrm(t.value);
        out->terms.push_back(t);
    }
    return 0;
}

FilterLink* getFilterLinkFromParsableString(const char* source)
{
    if (source == nullptr || source[0] == 0) return nullptr;
    FilterText parsed;
    if (parseFilterText(source, &parsed) != 0) {
        refuse(source);
        return nullptr;
    }
    // Present whenever parsing succeeds, since parseFilterText stores the first term before it can
    // return 0.
    const FilterText::Term& first = parsed.terms.front();
    FilterLink* filter = getFilterLink(nullptr, parsed.device, first.value, first.comparator, parsed.parameter);
    if (filter == nullptr) return nullptr;
    for (size_t i = 1; i < parsed.terms.size(); ++i) {
        const FilterText::Term& t = parsed.terms[i];
        bool known;
        {
            // Held for the check alone: getFilterLink below locks the same mutex itself.
            std::lock_guard<std::mutex> lock(gFilterMutex);
            known = hasComparison(filter, t.comparator, t.value);
        }
        // Asking again for a filter that exists adds no second copy of a term.
        if (!known) getFilterLink(filter, parsed.device, t.value, t.comparator, parsed.parameter);
    }
    std::lock_guard<std::mutex> lock(gFilterMutex);
    // evaluate looks for "&&" in this text. Both fields are 64 bytes long, so the copy includes
    // the terminator.
    std::memcpy(filter->comparison, parsed.comparison, sizeof filter->comparison);
    return filter;
}

void rmvFilterLink(FilterLink* filter)
{
    if (filter == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(gFilterMutex);
        // Walks the pointers to the entries rather than the entries, so the head of the list is
        // removed in the same way as any other. With two holders the first call only lowers the
        // count to 1; the second brings it to 0 and unlinks the filter.
        FilterLink** at = &fltrLnkLst;
        while (*at != nullptr && *at != filter) at = &(*at)->next;
        if (*at == nullptr) return;
        // Another record or alarm entry still holds it.
        if (--filter->users > 0) return;
        *at = filter->next;
    }
    // The lock is free here, since the callback needs it; a delivery that still arrives no longer
    // finds the filter in the list and returns. The memory goes last because the link uses the
    // value field inside it.
    if (filter->linkId > 0) CloseLink(filter->linkId);
    freeFilter(filter);
}

// Holder counts are ignored here, so in a server the histories and alarm watches must drop their
// pointers first, or they would be left pointing at freed filters.
void flushFilterLinks()
{
    if (gIsRunningAsServer.load()) {
        kosp::hooks::clearHistoryFilters();
        kosp::hooks::clearAlarmWatchFilters();
    }
    FilterLink* list;
    {
        std::lock_guard<std::mutex> lock(gFilterMutex);
        // The whole chain is detached in one step under the lock and then belongs to this call
        // alone, so the links can be closed without holding the mutex.
        list = fltrLnkLst;
        fltrLnkLst = nullptr;
    }
    while (list != nullptr) {
        FilterLink* next = list->next;
        if (list->linkId > 0) CloseLink(list->linkId);
        freeFilter(list);
        list = next;
    }
}

namespace kosp::client::detail {
void forgetFilterLinks()
{
    if (gIsRunningAsServer.load()) {
        kosp::hooks::clearHistoryFilters();
        kosp::hooks::clearAlarmWatchFilters();
    }
    // Can be held for the whole loop, since no link is closed here.
    std::lock_guard<std::mutex> lock(gFilterMutex);
    while (fltrLnkLst != nullptr) {
        FilterLink* next = fltrLnkLst->next;
        freeFilter(fltrLnkLst);
        fltrLnkLst = next;
    }
    // Back to the initial value, so that the first failure after a restart of the client is logged
    // again.
    gLastFilterCode.store(0);
}
} // namespace kosp::client::detail

int dumpFilterLinks()
{
    ttyoutput(" Current Filters (local alarms/histories)\n");
    int shown = 0;
    // Held during the output, so no filter can be changed or freed while it is being listed.
    std::lock_guard<std::mutex> lock(gFilterMutex);
    for (const FilterLink* f = fltrLnkLst; f != nullptr; f = f->next) {
        if (!f->active) continue;
        ttyoutput("  %s %s : %s", f->devName, f->comparison, f->valid ? "valid" : "not valid");
        ++shown;
    }
    if (shown == 0) ttyoutput("  no active filters assigned");
    return 0;
}

void registerFilterLinkRows()
{
    using namespace kosp::console;
    registerGetRow({"filterlinks", get_rank::filterlinks, RowCondition::None,
                    [](const GetRequest&) { dumpFilterLinks(); }});
    // Both arguments are ignored: the command removes all filters, including those still held.
    registerFlushRow({"filterlinks", flush_rank::filterlinks, [](const char*, const char*) {
                          ttyoutput("removing all filter links");
                          flushFilterLinks();
                          return 0;
                      }});
}

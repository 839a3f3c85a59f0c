#include "kosp/server/kernel/record_forms.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/swap.h"
#include "kosp/server/kernel/kernel.h"

namespace kosp::server::detail {

namespace {

constexpr int kMdaHeader = 376;
// A history record's head in front of the carried value.
constexpr int kHistoryHead = 16;
// A history record carrying an image: head and image header (204 bytes),
// its frame length at 200.
constexpr int kHistoryImageHead = 204;
constexpr int kHistoryImageLengthAt = 200;

std::atomic<bool> gBodyCutLogged{false};
std::atomic<bool> gNoProbeLogged{false};

int carriedSize(const char* tag)
{
    char text[17] = {};
    std::memcpy(text, tag, 16);
    return getCarriedFormatSize(text);
}

// A carried size that ends the call: its negation, or 14 for none at all.
int carriedSizeCode(int size) { return size < 0 ? -size : cc::illegal_data_size; }

int32_t loadI32(const char* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Copies length bytes from memory a handler named into the working buffer.
// A pointer into the working buffer itself is moved; any other is read only
// when all its bytes are readable, so that an answer that merely looks like
// a pointer (a body written in place) is never followed. False when nothing
// was copied.
bool copyFromHandler(char* to, const char* from, int64_t length, const ContractListEntry* c)
{
    if (length <= 0) return true;
    const char* begin = c->workBuffer;
    const char* end = c->workBuffer + c->outputSize;
    if (from >= begin && from < end) {
        if (from + length > end) return false;
        std::memmove(to, from, static_cast<size_t>(length));
        return true;
    }
    // The first byte is looked at before room is made for all of them.
    char first;
    iovec probe{&first, 1};
    iovec at{const_cast<char*>(from), 1};
    if (process_vm_readv(getpid(), &probe, 1, &at, 1, 0) != 1) {
        // Without the means to look (a sandbox that forbids it), a pointer
        // outside the working buffer is not followed.
        if ((errno == EPERM || errno == ENOSYS) && !gNoProbeLogged.exchange(true))
            feclogEx(1, "body pointers of module answers cannot be checked here: only bodies in place are sent");
        return false;
    }
    std::vector<char> copy(static_cast<size_t>(length));
    iovec local{copy.data(), copy.size()};
    iovec remote{const_cast<char*>(from), copy.size()};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(length)) return false;
    std::memcpy(to, copy.data(), copy.size());
    return true;
}

void logBodyCutOnce(const ContractListEntry* c, int64_t given, int64_t room)
{
    if (gBodyCutLogged.exchange(true)) return;
    feclogEx(1, "(%.6s)/%.64s[%.64s] body of %lld elements cut to the %lld the output holds", c->c.eqm, c->c.device,
             c->c.property, static_cast<long long>(given), static_cast<long long>(room));
}

// IMAGE, GSPECTRUM: a handler that set the header's body pointer has its
// body copied behind the header, as far as its body size and the working
// buffer reach. A body written in place stays as it is.
void finishBodyPointer(ContractListEntry* c, const OutputRecordForm& f, int& returned)
{
    const int header = GetFormatHeaderSize(f.format);
    char* record = c->workBuffer;
    if (std::memcmp(record + header, f.slot, sizeof f.slot) == 0) return;
    const char* body = static_cast<const char*>(GetFormatBodyPtr(record, f.format));
    const int64_t given = GetFormatBodyBufferSize(record, f.format);
    if (body == nullptr || given <= 0) return;
    const int element = std::max(1, GetFormatSize(f.format));
    const int64_t room = (c->outputSize - header) / element;
    int64_t n = std::min<int64_t>(std::max(returned, 0), given);
    if (n > room) {
        logBodyCutOnce(c, n, room);
        n = room;
    }
    if (copyFromHandler(record + header, body, n * element, c)) returned = static_cast<int>(n);
}

int finishMda(ContractListEntry* c, OutputRecordForm& f, int& returned)
{
    const int rank = f.mda.numberOfDimensions;
    if (rank > kMdaMaxDimensions) return cc::illegal_data_size;
    int64_t count = rank > 0 ? 1 : 0;
    for (int i = 0; i < rank; ++i) count *= std::max(0, f.mda.dimensions[i].length);
    count = std::min<int64_t>(count, std::max(returned, 0));
    const int64_t room = (c->outputSize - kMdaHeader) / std::max(1, f.elementSize);
    if (count > room) {
        logBodyCutOnce(c, count, room);
        count = room;
    }
    std::memcpy(c->workBuffer, &f.mda, kMdaHeader);
    const char* values = static_cast<const char*>(f.mda.data);
    char* target = c->workBuffer + kMdaHeader;
    if (values == nullptr || !copyFromHandler(target, values, count * f.elementSize, c)) count = 0;
    returned = static_cast<int>(count);
    return 0;
}

int finishHistory(ContractListEntry* c, const OutputRecordForm& f, int& returned)
{
    char tag[17] = {};
    std::memcpy(tag, c->c.tagOut, 16);
    char* buffer = c->workBuffer;
    const int64_t room = c->outputSize;
    if (ftoi(tag) == FMT_IMAGE) {
        // Image records differ in length: each is swapped with its own.
        int64_t at = 0;
        for (int i = 0; i < returned && at + kHistoryImageHead <= room; ++i) {
            const int64_t length = int64_t{kHistoryImageHead} + loadI32(buffer + at + kHistoryImageLengthAt);
            if (length < kHistoryImageHead || at + length > room) break;
            cfHistorySwap(tag, buffer + at, buffer + at, 0, static_cast<int>(length));
            at += length;
        }
        returned = static_cast<int>(at);
        return 0;
    }
    const int64_t bytes = std::min<int64_t>(int64_t{std::max(returned, 0)} * f.historyRecord, room);
    if (const int rc = cfHistorySwap(tag, buffer, buffer, 0, static_cast<int>(bytes)); rc != 0) return rc;
    returned = static_cast<int>(bytes / f.historyRecord * f.historyRecord);
    return 0;
}

} // namespace

int prepareOutputRecordForm(ContractListEntry* c, DTYPE* out, OutputRecordForm& f)
{
    f.format = out->format;
    f.requested = out->elementCount;
    if (c->c.sizeOut <= 0 || c->workBuffer == nullptr) return 0;
    switch (f.format) {
    case FMT_MDA:
        f.elementSize = carriedSize(c->c.tagOut);
        if (f.elementSize < 1) return carriedSizeCode(f.elementSize);
        if (c->outputSize < kMdaHeader) return cc::illegal_data_size;
        f.mda = MdaRecord{};
        f.mda.data = c->workBuffer + kMdaHeader;
        out->data = &f.mda;
        return 0;
    case FMT_HISTORY: {
        const int size = carriedSize(c->c.tagOut);
        if (size <= 0) return carriedSizeCode(size);
        f.historyRecord = size + kHistoryHead;
        out->elementCount = c->c.sizeOut / f.historyRecord;
        f.requested = out->elementCount;
        return 0;
    }
    case FMT_IMAGE:
    case FMT_GSPECTRUM: {
        const int header = GetFormatHeaderSize(f.format);
        if (c->outputSize < header + static_cast<int>(sizeof f.slot)) return 0;
        std::memcpy(f.slot, c->workBuffer + header, sizeof f.slot);
        f.bodySlot = true;
        return 0;
    }
    default: return 0;
    }
}

int finishOutputRecordForm(ContractListEntry* c, DTYPE*, OutputRecordForm& f, int& returned)
{
    if (c->c.sizeOut <= 0 || c->workBuffer == nullptr) return 0;
    switch (f.format) {
    case FMT_MDA: return f.elementSize >= 1 ? finishMda(c, f, returned) : 0;
    case FMT_HISTORY: return f.historyRecord > 0 ? finishHistory(c, f, returned) : 0;
    case FMT_IMAGE:
    case FMT_GSPECTRUM:
        if (f.bodySlot) finishBodyPointer(c, f, returned);
        return 0;
    default: return 0;
    }
}

int prepareInputRecordForm(ContractListEntry* c, DTYPE* in, InputRecordForm& f)
{
    if (c->c.sizeIn <= 0 || c->inputBuffer == nullptr) return 0;
    char* input = c->inputBuffer;
    switch (in->format) {
    case FMT_IMAGE:
    case FMT_GSPECTRUM: {
        const int header = GetFormatHeaderSize(in->format);
        if (c->inputBytes < header) return cc::illegal_data_size;
        void* record = in->format == FMT_IMAGE ? static_cast<void*>(&f.image) : static_cast<void*>(&f.spectrum);
        std::memcpy(record, input, static_cast<size_t>(header));
        *GetFormatBodyBufferSizeAddr(record, in->format) = c->c.sizeIn;
        char* body = input + header;
        std::memcpy(GetFormatBodyPtrAddr(record, in->format), &body, sizeof body);
        in->data = record;
        return 0;
    }
    case FMT_MDA:
        if (c->inputBytes < kMdaHeader) return cc::illegal_data_size;
        std::memcpy(&f.mda, input, kMdaHeader);
        f.mda.data = input + kMdaHeader;
        in->data = &f.mda;
        return 0;
    case FMT_HISTORY: {
        const int size = carriedSize(c->c.tagIn);
        if (size <= 0) return carriedSizeCode(size);
        char tag[17] = {};
        std::memcpy(tag, c->c.tagIn, 16);
        if (const int rc = cfHistorySwap(tag, input, input, 0, c->inputBytes); rc != 0) return rc;
        in->elementCount = c->c.sizeIn / (size + kHistoryHead);
        return 0;
    }
    default: return 0;
    }
}

} // namespace kosp::server::detail

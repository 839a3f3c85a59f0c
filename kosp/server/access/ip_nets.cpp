// Network lists: the networks that may write to a module, property or
// device, the denied networks and the broadcast networks; their files and
// membership.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/access/access_detail.h"

namespace kosp::server {

// Replaced as a whole by getDeniedNets. Pointer and count belong together, so both are read and
// changed under accessMutex.
IpNetEntry* denynets = nullptr;
int32_t ndenynets = 0;

namespace {

// The copy of the broadcast networks that the two edits below write back to the file;
// broadcastNetworks reads it anew on each call.
IpNetEntry* gBcastNets = nullptr;
int32_t gNumBcastNets = 0;

// Indexed by kind: 0 the allowed networks, 1 the broadcast networks, 2 the denied ones. Both
// tables must keep this order.
const char* const kDefaultNetsFile[] = {"ipnets.csv", "ipbcast.csv", "denyip.csv"};
const char* const netsListTag[] = {"nets_allowed", "nets_network", "nets_denied"};

int fullPrefix(int family) { return family == AF_INET6 ? 128 : 32; }

int addressBytes(int family) { return family == AF_INET6 ? 16 : 4; }

// A network text in the server's family; an invalid text counts as no
// network (-2), so that removing it finds nothing.
bool parseForCompare(const char* text, IpNetEntry* out)
{
    char why[64];
    return detail::parseNetText(text, detail::serverFamily(), out, why) == 0;
}

bool sameNet(const IpNetEntry& a, const IpNetEntry& b)
{
    return a.address.ss_family == b.address.ss_family && a.prefix == b.prefix &&
           std::memcmp(getInAddr(&a.address), getInAddr(&b.address),
                       static_cast<size_t>(addressBytes(a.address.ss_family))) == 0;
}

// Writes "SUBNET", the kept entries and the new texts to path. 0, or 42.
int writeNetsFile(const std::string& path, const IpNetEntry* list, int count, const std::vector<bool>& keep,
                  const std::vector<std::string>& texts)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return detail::kNoSuchFile;
    std::fprintf(f, "SUBNET\n");
    for (int i = 0; i < count; ++i) {
        // An empty keep stands for "keep all entries", which is what adding passes; removing
        // passes one flag per entry.
        if (!keep.empty() && !keep[static_cast<size_t>(i)]) continue;
        char text[80];
        if (netText(list[i], text, sizeof text) == 0) std::fprintf(f, "%.64s\n", text);
    }
    for (const std::string& t : texts) std::fprintf(f, "%.64s\n", t.c_str());
    // The error flag has to be read before fclose, which ends the stream. fclose is checked too,
    // because buffered rows may reach the disk only then.
    const bool failed = std::ferror(f) != 0;
    return std::fclose(f) != 0 || failed ? detail::kFileError : 0;
}

// Cuts a packed array of 64-character slots into trimmed strings. A full slot has no closing zero,
// hence the 65th byte. Empty slots come back as empty strings, and a null array gives no strings.
std::vector<std::string> netTexts(const char* texts, int n)
{
    std::vector<std::string> out;
    for (int i = 0; texts != nullptr && i < n; ++i) {
        char text[65] = {};
        std::memcpy(text, texts + 64 * i, 64);
        strtrm(text);
        out.emplace_back(text);
    }
    return out;
}

// The format must take two strings, module and network, when module is given, and one string, the
// network, when it is null.
void logNets(const char* format, const char* module, const IpNetEntry* list, int count)
{
    for (int i = 0; i < count; ++i) {
        char text[80];
        if (netText(list[i], text, sizeof text) != 0) continue;
        if (module != nullptr) feclog(format, module, text);
        else feclog(format, text);
    }
}

// The checks both edits of a networks file start with; the file becomes the
// kind's default when none is given. -1 when the edit may go on.
int startNetsEdit(const char*& file, int kind, const int32_t* count, IpNetEntry* const* list)
{
    // Kind 2, the denied networks, is refused here: that list is read from its file but not edited
    // through these functions.
    if (kind < 0 || kind > 1) return detail::kNoSuchFile;
    if (count == nullptr || list == nullptr) return cc::parameter_error;
    if (detail::usesXmlConfiguration() || detail::configurationCoded()) return cc::not_implemented;
    clearLastAllowedCaller();
    if (file == nullptr || file[0] == 0) file = kDefaultNetsFile[kind];
    // -1 cannot be mistaken for a result, because the callers stop on any value from 0 up.
    return -1;
}

} // namespace

namespace detail {

// The widest network a row of an allowed list opens.
constexpr int kShortestPrefix = 16;

// Any setting other than AF_INET6 counts as IPv4, so the callers get one of two families.
int serverFamily() { return gAfInet.load() == AF_INET6 ? AF_INET6 : AF_INET; }

// Turns "address" or "address/bits" into an entry of the given family. Returns 0, or invalid_data
// with a reason in why, which must have room for 64 bytes. The entry is cleared first, so a text
// that fails leaves no half-filled network behind. The address is stored as written; its host bits
// are not masked off.
int parseNetText(const char* text, int family, IpNetEntry* out, char* why, bool keepShortPrefix)
{
    *out = IpNetEntry{};
    why[0] = 0;
    char address[65] = {};
    std::snprintf(address, sizeof address, "%.64s", text != nullptr ? text : "");
    strtrm(address);
    char* slash = std::strchr(address, '/');
    int prefix = fullPrefix(family);
    if (slash != nullptr) {
        *slash = 0;
        const char* digits = slash + 1;
        char* end = nullptr;
        errno = 0;
        const long bits = std::strtol(digits, &end, 10);
        // strtol alone would take a sign, leading blanks or no digits at all. The test of the
        // first character rules out "/+8", "/ 8" and a bare "/", and *end rules out "/24x".
        if (digits[0] < '0' || digits[0] > '9' || *end != 0 || errno != 0 || bits < 0 || bits > fullPrefix(family)) {
            std::snprintf(why, 64, "prefix length out of range");
            return cc::invalid_data;
        }
        prefix = keepShortPrefix || bits > kShortestPrefix ? static_cast<int>(bits) : kShortestPrefix;
    } else if (family == AF_INET) {
        // A text ending in ".255", or in ".0" but for a 0.x address, names
        // the /24 network.
        const char* last = std::strrchr(address, '.');
        if (last != nullptr && (std::strcmp(last + 1, "255") == 0 ||
                                (std::strcmp(last + 1, "0") == 0 && std::strncmp(address, "0.", 2) != 0)))
            prefix = 24;
    }
    unsigned char bytes[16] = {};
    // inet_pton takes texts of the given family only, so an IPv4 row fails on a server that runs
    // with IPv6.
    if (address[0] == 0 || inet_pton(family, address, bytes) != 1) {
        std::snprintf(why, 64, "not an address");
        return cc::invalid_data;
    }
    sckadr_in(&out->address, bytes, 0, family);
    out->prefix = prefix;
    return 0;
}

// Adds the texts behind the *count entries already there. The list must have room for
// MaxNumAllowedIPNets entries. Texts that are no network are logged and skipped, so one bad row
// does not cost the rows after it.
void appendNets(const char* label, const std::vector<std::string>& texts, IpNetEntry* list, int32_t* count,
                bool keepShortPrefix)
{
    const int family = serverFamily();
    int skipped = 0;
    for (const std::string& t : texts) {
        if (t.empty()) continue;
        // This test comes before the parsing, which writes straight into list[*count] and would
        // otherwise run past the array. Rows over the limit are counted and reported once at the
        // end.
        if (*count >= MaxNumAllowedIPNets) {
            ++skipped;
            continue;
        }
        char why[64];
        // A text that fails leaves *count alone, so the next one reuses the slot.
        if (parseNetText(t.c_str(), family, &list[*count], why, keepShortPrefix) != 0) {
            feclogEx(kLogWarn, "%s: network %.64s skipped: %s", label, t.c_str(), why);
            continue;
        }
        ++*count;
    }
    if (skipped > 0)
        feclogEx(kLogWarn, "%s: %d networks beyond %d skipped", label, skipped, MaxNumAllowedIPNets);
}

// The pointers are set to null as well as freed, because the next getRegNetsFromFile starts by
// freeing what they hold.
void clearNets()
{
    std::free(denynets);
    denynets = nullptr;
    ndenynets = 0;
    std::free(gBcastNets);
    gBcastNets = nullptr;
    gNumBcastNets = 0;
}

} // namespace detail

int isSubNet(int prefixBits, const unsigned char* a, const unsigned char* b)
{
    const int whole = prefixBits / 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return 0;
    const int rest = prefixBits % 8;
    // For a full prefix, whole is the length of the address (4 for /32), and a[whole] would lie
    // behind it. Returning here keeps the last line from reading it.
    if (rest == 0) return 1;
    const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (a[whole] & mask) == (b[whole] & mask) ? 1 : 0;
}

int IsMemberIPNets(int count, const IpNetEntry* list, const sockaddr_storage* address)
{
    if (list == nullptr || address == nullptr) return 0;
    const int family = address->ss_family;
    for (int i = 0; i < count; ++i) {
        const IpNetEntry& n = list[i];
        // A prefix of 0 covers every address. The test stands before the family check, so such an
        // entry matches addresses of the other family too.
        if (n.prefix <= 0) return 1;
        // An address of the other family never lies in the network.
        if (n.address.ss_family != family) continue;
        // A prefix longer than the address would make isSubNet compare bytes behind its end.
        if (n.prefix > fullPrefix(family)) continue;
        if (isSubNet(n.prefix, getInAddr(&n.address), getInAddr(address))) return 1;
    }
    return 0;
}

// The inverse of parseNetText, used for the files, the logs and the listings. Returns 0, or
// kNonexistentName when the address has no text form; text is then left unwritten, so callers must
// check before they use it.
int netText(const IpNetEntry& entry, char* text, int size)
{
    char address[48] = {};
    if (inetStrAdr(&entry.address, address, 0) != 0) return detail::kNonexistentName;
    // The prefix is left out only where the bare address reads back as the
    // same network: a single host ending in .0 or .255 keeps its "/32".
    IpNetEntry bare;
    char why[64];
    if (entry.prefix == fullPrefix(entry.address.ss_family) &&
        detail::parseNetText(address, entry.address.ss_family, &bare, why) == 0 && bare.prefix == entry.prefix)
        std::snprintf(text, static_cast<size_t>(size), "%s", address);
    else std::snprintf(text, static_cast<size_t>(size), "%s/%d", address, entry.prefix);
    return 0;
}

int idxInNetsLst(const char* text, const IpNetEntry* list, int count)
{
    IpNetEntry wanted;
    if (text == nullptr || list == nullptr || !parseForCompare(text, &wanted)) return -1;
    for (int i = 0; i < count; ++i)
        if (sameNet(list[i], wanted)) return i;
    return -1;
}

// Replaces *list by the networks of fec.xml or, when that gives no such list, of the CSV file.
// *list must be null or come from malloc or calloc, because it is freed here; the caller owns the
// new array. After a failure the list is null with count 0. After success it is an array even
// without rows, and editModuleNets relies on this to tell an empty list from a missing one.
int getRegNetsFromFile(const char* module, const char* device, const char* property, const char* file, int kind,
                       int32_t* count, IpNetEntry** list)
{
    if (count == nullptr || list == nullptr) return cc::parameter_error;
    detail::AccessGuard guard(detail::accessMutex());
    std::free(*list);
    *list = nullptr;
    *count = 0;
    if (kind < 0 || kind > 2) return detail::kNoSuchFile;
    if (detail::configurationCoded()) return cc::not_implemented;
    if (file == nullptr || file[0] == 0) file = kDefaultNetsFile[kind];
    std::vector<std::string> texts;
    // A list that fec.xml gives stands, an empty one too (as an empty file
    // does); only a list it does not give is read from the CSV file.
    const int n = detail::xmlNameList(module, device, property, netsListTag[kind], texts);
    if (n < 0) {
        texts.clear();
        const int code = detail::readNameColumn(detail::homeFile(file), detail::csvIpNetsFileDb, texts);
        if (code != 0) return code;
    }
    // The array gets its full size at once, as appendNets fills it up to MaxNumAllowedIPNets and
    // cannot enlarge it.
    auto* nets = static_cast<IpNetEntry*>(std::calloc(MaxNumAllowedIPNets, sizeof(IpNetEntry)));
    if (nets == nullptr) return cc::out_of_server_memory;
    char label[160];
    std::snprintf(label, sizeof label, "%.64s", file);
    detail::appendNets(label, texts, nets, count, kind == 2);
    *list = nets;
    return 0;
}

// Loads the networks that may write to a module and notes in netsFile which file they come from,
// so that later edits go to the same one. ACL_NETS is set only when a list was read; with the flag
// and no entries, no address may write.
int getAllowedNets(const char* module)
{
    // getRegNetsFromFile takes the same mutex again while it is held here, so accessMutex must
    // allow nested locking by one thread.
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::parameter_error;
    ModuleAccess& a = e->access;
    char moduleFile[24];
    std::snprintf(moduleFile, sizeof moduleFile, "%.6s/ipnets.csv", e->localName);
    // The choice is made once: the module's own file if it exists, else the one in the home
    // directory. Later calls keep the name found here.
    if (a.netsFile[0] == 0)
        std::snprintf(a.netsFile, sizeof a.netsFile, "%s",
                      file_exists(detail::homeFile(moduleFile).c_str()) ? moduleFile : "ipnets.csv");
    const int code = getRegNetsFromFile(e->localName, nullptr, nullptr, a.netsFile, 0, &a.list.numNets, &a.list.nets);
    if (code != 0) {
        feclog("%.6s: ALL IP addresses have WRITE access", e->localName);
        // With no file at all, netsFile goes back to the module's own name, so that a later append
        // creates a file for this module and not one that other modules would share.
        if (code == detail::kNoSuchFile) std::snprintf(a.netsFile, sizeof a.netsFile, "%s", moduleFile);
        return code;
    }
    a.flags |= ACL_NETS;
    if (a.list.numNets == 0) {
        feclogEx(kLogWarn, "%.6s: NO IP address has WRITE access", e->localName);
        if (kospDebug.load() > 0)
            dbglog("WARNING: empty file %32s found => NO IP address has WRITE access to %.6s", a.netsFile, e->localName);
    } else {
        logNets("%.6s: address %.32s has WRITE access", e->localName, a.list.nets, a.list.numNets);
    }
    return 0;
}

// Without a file name, kind 2 leads to the "nets_denied" list of fec.xml or else to denyip.csv. A
// list that cannot be read ends up empty, and isDeniedNet then denies no address.
int getDeniedNets()
{
    detail::AccessGuard guard(detail::accessMutex());
    const int code = getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 2, &ndenynets, &denynets);
    if (code == 0) logNets("address %.32s is denied WRITE access", nullptr, denynets, ndenynets);
    return code;
}

// Adds networks to a list and its file: the new texts are checked, the file is written anew from
// *list plus the additions, and the list is then read back from it. Because the file is rewritten
// from memory, *list must hold the file's networks before the call. When nothing is left to add,
// the file stays untouched and the result is 0.
int addRegNetsLst(const char* file, int kind, int32_t* count, IpNetEntry** list, const char* texts, int n)
{
    detail::AccessGuard guard(detail::accessMutex());
    const int refused = startNetsEdit(file, kind, count, list);
    if (refused >= 0) return refused;
    std::vector<std::string> added;
    std::vector<IpNetEntry> addedNets;
    const int family = detail::serverFamily();
    for (const std::string& t : netTexts(texts, n)) {
        IpNetEntry entry;
        char why[64];
        if (t.empty()) continue;
        // Only networks reach the file: a text that is none would become
        // rows of its own.
        if (detail::parseNetText(t.c_str(), family, &entry, why) != 0) {
            feclogEx(kLogWarn, "%.64s: network %.64s not added: %s", file, t.c_str(), why);
            continue;
        }
        bool known = idxInNetsLst(t.c_str(), *list, *count) >= 0;
        for (const IpNetEntry& a : addedNets) known = known || sameNet(a, entry);
        if (known) continue;
        added.push_back(t);
        addedNets.push_back(entry);
    }
    if (added.empty()) return 0;
    const int code = writeNetsFile(detail::homeFile(file), *list, *count, {}, added);
    if (code != 0) return code;
    return getRegNetsFromFile(nullptr, nullptr, nullptr, file, kind, count, list);
}

// Takes networks out of a list and its file. Texts that match no entry are ignored, and if none
// matches, the file is not touched and the result is 0. As when adding, the file is written from
// *list and read back.
int rmvRegNetsLst(const char* file, int kind, int32_t* count, IpNetEntry** list, const char* texts, int n)
{
    detail::AccessGuard guard(detail::accessMutex());
    const int refused = startNetsEdit(file, kind, count, list);
    if (refused >= 0) return refused;
    std::vector<bool> keep(static_cast<size_t>(*count > 0 ? *count : 0), true);
    int removed = 0;
    for (const std::string& t : netTexts(texts, n)) {
        const int i = idxInNetsLst(t.c_str(), *list, *count);
        // An entry named twice is counted once. The comparison of removed with *count below
        // depends on this.
        if (i >= 0 && keep[static_cast<size_t>(i)]) {
            keep[static_cast<size_t>(i)] = false;
            ++removed;
        }
    }
    if (removed == 0) return 0;
    const std::string path = detail::homeFile(file);
    // When nothing remains the file is deleted, not left empty: for a module's networks an empty
    // file means that no address may write, while a missing one leaves the module open.
    if (removed == *count) {
        // A file that is already gone is no error, since the result is the one wanted.
        if (std::remove(path.c_str()) != 0 && errno != ENOENT) return detail::kFileError;
        std::free(*list);
        *list = nullptr;
        *count = 0;
        return 0;
    }
    const int code = writeNetsFile(path, *list, *count, keep, {});
    if (code != 0) return code;
    return getRegNetsFromFile(nullptr, nullptr, nullptr, file, kind, count, list);
}

namespace {

// Carries out both edits of a module's networks and keeps ACL_NETS in step with the list: the flag
// must be set exactly when a list restricts the module, because the access checks look at the flag
// before the list.
int editModuleNets(const char* module, const char* texts, int count, bool add)
{
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    ModuleAccess& a = e->access;
    if (a.netsFile[0] == 0) std::snprintf(a.netsFile, sizeof a.netsFile, "%.6s/ipnets.csv", e->localName);
    if (add) {
        const int code = addRegNetsLst(a.netsFile, 0, &a.list.numNets, &a.list.nets, texts, count);
        // The edit also returns 0 when no text was worth adding. A module without a list must not
        // get the flag then, since a flag without networks would shut out every address.
        if (code == 0 && a.list.nets != nullptr) a.flags |= ACL_NETS;
        return code;
    }
    const int code = rmvRegNetsLst(a.netsFile, 0, &a.list.numNets, &a.list.nets, texts, count);
    // Without its file the module is open to every address, as after a
    // start without one.
    if (code == 0 && a.list.nets == nullptr) a.flags &= ~ACL_NETS;
    return code;
}

} // namespace

int AppendRegisteredNetsList(const char* module, const char* texts, int count)
{
    return editModuleNets(module, texts, count, true);
}

int RemoveRegisteredNetsList(const char* module, const char* texts, int count)
{
    return editModuleNets(module, texts, count, false);
}

int AppendRegisteredBCastNetsList(const char* texts, int count)
{
    int code;
    {
        // The guard ends with this block, so refreshBroadcastNetworks is called after this
        // function has let go of accessMutex.
        detail::AccessGuard guard(detail::accessMutex());
        code = addRegNetsLst(nullptr, 1, &gNumBcastNets, &gBcastNets, texts, count);
    }
    // The next globals go to the new list.
    if (code == 0) refreshBroadcastNetworks();
    return code;
}

int RemoveRegisteredBCastNetsList(const char* texts, int count)
{
    int code;
    {
        detail::AccessGuard guard(detail::accessMutex());
        code = rmvRegNetsLst(nullptr, 1, &gNumBcastNets, &gBcastNets, texts, count);
    }
    // Also reached when no text matched and the list stayed as it was.
    if (code == 0) refreshBroadcastNetworks();
    return code;
}

int AppendRegisteredIPNetsList()
{
    if (kospDebug.load() > 0)
        dbglog("AppendRegisteredIPNetsList() is deprecated; please use AppendRegisteredNetsList() instead");
    return detail::kDeprecated;
}

int RemoveRegisteredIPNetsList() { return detail::kDeprecated; }

// Kept for applications that still call it: the networks files are read
// with their modules.
int loadIP() { return 0; }

// Returns 0 while no denied networks are loaded, and for a null address.
int isDeniedNet(const sockaddr_storage* address)
{
    detail::AccessGuard guard(detail::accessMutex());
    return ndenynets > 0 && IsMemberIPNets(ndenynets, denynets, address);
}

// Admits a peer only if it lies in the networks of every module that has ACL_NETS. Modules without
// the flag are skipped, so a server with no restricted module admits any peer, while one module
// with an empty list refuses them all.
int dbgPipeAllowedAccess(const sockaddr_storage* peer)
{
    detail::AccessGuard guard(detail::accessMutex());
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        const ModuleAccess& a = e->access;
        if (!(a.flags & ACL_NETS)) continue;
        if (a.list.numNets == 0 || !IsMemberIPNets(a.list.numNets, a.list.nets, peer)) return 0;
    }
    return 1;
}

namespace detail {
// The broadcast networks for the transport's globals (ipbcast.csv).
int broadcastNetworks(sockaddr_storage* out, int room)
{
    AccessGuard guard(accessMutex());
    // The file is read again on each call, which is how an edited list reaches the transport. If
    // it cannot be read, there are no broadcast networks.
    if (getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 1, &gNumBcastNets, &gBcastNets) != 0) return 0;
    int n = 0;
    for (; n < gNumBcastNets && n < room; ++n) {
        // The network's broadcast address: its host bits set.
        out[n] = gBcastNets[n].address;
        const bool v6 = out[n].ss_family == AF_INET6;
        auto* bytes = v6 ? reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in6*>(&out[n])->sin6_addr)
                         : reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in*>(&out[n])->sin_addr);
        const int bits = v6 ? 128 : 32;
        for (int b = std::max(0, static_cast<int>(gBcastNets[n].prefix)); b < bits; ++b)
            bytes[b / 8] |= static_cast<unsigned char>(0x80 >> (b % 8));
    }
    return n;
}

// A module's allowed networks, for GetRegisteredNetworks.
int moduleNetworks(const char* module, hooks::NetworkRow* rows, int room)
{
    AccessGuard guard(accessMutex());
    const ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || e->access.list.nets == nullptr) return 0;
    const int n = e->access.list.numNets;
    // At most room rows are filled, but the result is the module's full number of networks. It can
    // exceed room, so the caller must not take it as the number of rows written.
    for (int i = 0; i < n && i < room; ++i) {
        const sockaddr_storage& a = e->access.list.nets[i].address;
        hooks::NetworkRow& r = rows[i];
        // Cleared first, because an IPv4 address fills only 4 bytes of the field that IPv6 fills
        // with 16.
        r = hooks::NetworkRow{};
        r.family = a.ss_family;
        if (a.ss_family == AF_INET6)
            std::memcpy(r.address, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, 16);
        else
            std::memcpy(r.address, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, 4);
        r.bits = e->access.list.nets[i].prefix;
    }
    return n;
}
} // namespace detail

} // namespace kosp::server

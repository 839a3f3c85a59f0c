#pragma once
// Helpers shared by the files of the access control.
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "kosp/net/csv.h"
#include "kosp/server/access/access.h"

namespace kosp::server::detail {

// Completion codes of the file edits and look-ups.
inline constexpr int kNonexistentName = 8;
inline constexpr int kFileError = 21;
inline constexpr int kNoSuchFile = 42;
inline constexpr int kDeprecated = 68;
inline constexpr int kHeaderNotFound = 78;
inline constexpr int kNameNotFound = 181;

// Every list of the access control is read and changed under this lock.
std::recursive_mutex& accessMutex();
using AccessGuard = std::lock_guard<std::recursive_mutex>;

// A file of the database home.
std::string homeFile(const char* name);
// The column tables of the lists' files: one name column each (users,
// group members and denied users; networks; followers). A read works on a
// copy, which the reader points at the records it fills.
extern const CsvDb csvUserFileDb;
extern const CsvDb csvIpNetsFileDb;
extern const CsvDb csvFollowersDb;
// The names of one column of a CSV file read with table (the first of its
// columns that the header has). 0, or the reader's code (42 missing, 78 none
// of the columns); which column was found goes to columnFound.
int readNameColumn(const std::string& path, const CsvDb& table, std::vector<std::string>& out,
                   int* columnFound = nullptr);
// The members of a fec.xml name list; -1 when the server has no XML
// configuration or the list is missing.
int xmlNameList(const char* module, const char* device, const char* property, const char* list,
                std::vector<std::string>& out);
bool configurationCoded();
bool usesXmlConfiguration();

// Names of 16 characters compared without regard to case.
bool sameUser(const char* a, const char* b);
// Same family, port and address.
bool sameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b);
// A name copied into a 16-character field (cut, zero-filled); false for an
// empty name.
bool takeName(char* field, const char* name, int width);
// A name from outside that may go into a list file: printable, no quote or
// comma (which would change the file's rows).
bool isWritableName(const char* name);

// The server's address family for network texts.
int serverFamily();
// One network text ("address", "address/bits"); 0, or 103 with the reason
// in why (at least 64 bytes). A prefix of 16 bits or less is kept as 16
// (no row opens more than a /16), unless keepShortPrefix: a deny row keeps
// all it names.
int parseNetText(const char* text, int family, IpNetEntry* out, char* why, bool keepShortPrefix = false);
// The networks of texts appended to a list of room MaxNumAllowedIPNets,
// rows that are not networks or beyond the room skipped with a WARN line.
void appendNets(const char* label, const std::vector<std::string>& texts, IpNetEntry* list, int32_t* count,
                bool keepShortPrefix = false);

void clearFollowersAndAdmins();
void clearGroups();
void clearNets();
void clearUsers();
void clearChecks();

} // namespace kosp::server::detail

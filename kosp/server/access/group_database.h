#pragma once
// The system's group database, behind a small interface so that tests can
// put a fixed table in its place.
namespace kosp::server {

// Member names (16 characters each, at most room) of every entry of the
// group database named group: their number, or a negated completion code
// (-181 when no entry has that name).
using GroupMembersReader = int (*)(const char* group, char (*members)[16], int room);

// The system's database (getgrent_r).
int systemGroupMembers(const char* group, char (*members)[16], int room);
// The reader in use; null restores the system's.
void setGroupMembersReader(GroupMembersReader reader);
GroupMembersReader groupMembersReader();

} // namespace kosp::server

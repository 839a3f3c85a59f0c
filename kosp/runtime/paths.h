#pragma once

#include <cstdint>
#include <cstdio>

// The log directory and the database home of a kosp process, and the file
// helpers placed on them.

// The log directory (empty: the working directory), ending in "/" when not
// empty, and the database home (empty: the working directory).
const char* GetFecLogPath();
const char* GetFecHome();

// 0; 26 for a path of more than 128 characters (nothing changes). Marks the
// log directory as set, so the environment no longer overrides it.
int SetFecLogPath(const char* path);
// 0; 135 while the server's services are initialised or the process serves
// names. Marks the home as set.
int SetFecHome(const char* path);

int isAbsolutePath(const char* path);
// Appends "/" after the first n characters (all when fewer) when they do
// not end in one, ending the text there; a text whose first n characters
// end in "/" is left whole. Returns the text's length before the change.
int assertPathDelimiter(char* text, int n);
// Puts the log directory (or "./") in front of a relative name in place;
// returns the log directory's length for a null name.
int applyFecLogPath(char* name, int size);

// Whole files, relative names taken in the log directory.
int readFecLogFile(const char* name, char* buffer, int size);
int writeFecLogFile(const char* name, const char* data, int length);
int readFecFile(const char* name, char* buffer, int* length);
int writeFecFile(const char* name, const char* data, int length);
int file_exists(const char* path);

// Opens an absolute path no step of which is a symbolic link (the kernel
// refusing links on the way, or each step opened below the one before with
// O_NOFOLLOW), so a name checked once cannot be swapped for a link before
// it is opened. A path with a ".." step is refused (EINVAL). For files
// that exist (no O_CREAT). A descriptor, or -1 (errno).
int openWithoutLinks(const char* path, int flags);
// readFecLogFile, readFecFile and the length of a file for a path the
// caller has checked (absolute, its real place): the file is opened once,
// through no link, and must be a regular file. A link or another kind of
// file reads as missing (42; -21 for the length); 20 for a relative path.
int readCheckedLogFile(const char* path, char* buffer, int size);
int readCheckedFile(const char* path, char* buffer, int* length);
int checkedFileLength(const char* path, int32_t* modified);
// checkedFileLength and readCheckedLogFile from one opening: 21 when the
// path reaches no regular file through no link (nothing read), else
// readCheckedLogFile's code; the file's modification time to modified.
int readCheckedLogFile(const char* path, char* buffer, int size, int32_t* modified);

// Full name of a module's database file (buffer of at least 256
// characters). 0, or 20 without buffer or file.
int fixDbFileName(char* buffer, const char* module, const char* file, int cached);
// Contents of the self-test file; the number of bytes read.
int readSelfTest(const char* module, char* buffer, int size);

// Makes every directory of a path (at most 127 characters). Existing
// directories keep their modes; new ones get 0777 under the umask. 1 when
// all exist at the end, else 0 (logged when report is set).
int makeDirectoryPath(const char* path, int report);
int MakeDirectoryPath(const char* path, int report);

// Reads one line like fgets; a line that does not fit has its rest skipped.
char* csvGetLine(char* buffer, int size, FILE* file);

namespace kosp::detail {
// Called once by the environment set-up: apply FEC_HOME / FEC_LOG unless set
// by the API. The log directory follows the home when not set.
void applyEnvironmentPaths(const char* home, const char* log);
// A copy of the log directory and of the home (both at most 128 characters).
void copyFecLogPath(char* out, size_t size);
void copyFecHome(char* out, size_t size);
// Makes the log directory the database home (when the log directory cannot
// be created).
void fallBackLogPathToHome();
// openWithoutLinks as done where the kernel cannot refuse links in one
// call: each step opened below the one before, O_NOFOLLOW.
int openStepByStep(const char* path, int flags);
} // namespace kosp::detail

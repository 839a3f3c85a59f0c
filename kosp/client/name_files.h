#pragma once
// Server addresses from the local name files: eqpdbase.csv (server to FEC)
// and fecaddr.csv (FEC to address), in the database home (kept by hand) or
// in the address cache (written from name-server answers).

// Enters the server's row and its FEC's row found in directory's files into
// the address tables. With a server, its FEC name goes out through fecName
// (16 characters); without one, the FEC named in fecName is looked up
// alone. Returns the FEC row index or a negated completion code; the server
// row index goes out through srvIndexOut (-1 until found).
int GetAddressFromNameFile(const char* directory, const char* context, const char* server, char* fecName,
                           const char* device, int* srvIndexOut);

// The server's address from the name files of the address cache, else from
// those of the database home, as GetAddressFromNameFile gives it. A server
// found before is answered from the address tables, without reading, while
// none of those files has changed (by modification time, size and file)
// and the tables still hold its rows. The files are looked at again at
// most once a second: a change by another process is seen within a second,
// one this process announced with nameFilesWritten at the next call.
int GetAddressFromNameFiles(const char* context, const char* server, char* fecName, const char* device,
                            int* srvIndexOut);

// This process has written a name file (or a test changed one): the next
// look-up looks at the files again.
void nameFilesWritten();

// Compares name with cell column of a CSV line, without regard to case, both
// cut to length; 0 when equal (also both absent), -1 for a negative length
// or column or when only one is given, else the comparison's sign.
int csvnamcmp(const char* name, const char* line, int column, int length);

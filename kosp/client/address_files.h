#pragma once
// Helpers shared by the readers and writers of the address files (name
// files and cache files) and the address tables.
#include <cstdio>

#include "kosp/runtime/mutexes.h"

namespace kosp::client::detail {

// Lines of the address files are looked at up to this length.
inline constexpr int kNameLineBytes = 256;

// A file closed when it goes out of scope.
class CsvFile {
public:
    explicit CsvFile(FILE* f = nullptr) : f_(f) {}
    ~CsvFile() { close(); }
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;
    FILE* get() const { return f_; }
    void reset(FILE* f)
    {
        close();
        f_ = f;
    }
    void close()
    {
        if (f_ != nullptr) std::fclose(f_);
        f_ = nullptr;
    }

private:
    FILE* f_;
};

// A system mutex held for the rest of a scope (when it could be taken).
class HeldMutex {
public:
    HeldMutex(MutexHandle m, int wait) : m_(m), rc_(WaitForMutex(m, wait)) {}
    ~HeldMutex()
    {
        if (rc_ == 0) ReleaseSystemMutex(m_);
    }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;
    bool failed() const { return rc_ != 0; }
    int rc() const { return rc_; }

private:
    MutexHandle m_;
    int rc_;
};

// The next line (of kNameLineBytes) that is not a comment, trimmed; false
// at the end of the file. lineNumber, when given, counts the lines read.
bool nextDataLine(FILE* f, char* line, int* lineNumber = nullptr);
// The position of a column in a header line (the header is not changed);
// -1 when absent.
int headerColumn(const char* header, const char* name);
// Cell col of line cut to width characters, terminated; "" when absent.
void lineCell(const char* line, int col, char* out, int width);

} // namespace kosp::client::detail

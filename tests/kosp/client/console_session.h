#pragma once
// A console session on a process's local command pipe: one line sent, its
// answer read up to the interpreter's closing prompt, and tables of rows
// checked against the first line of their answers.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kosp/runtime/runtime_support.h"

namespace kosp::test {

struct ConsoleRow {
    const char* line;
    // The listing's first line, "" for a listing that may print nothing
    // here; null: the row does not answer here ("Variable unavailable").
    const char* first;
};

// Sends one console line and reads its answer: everything up to the
// interpreter's closing prompt, once nothing more arrives. pump runs between
// reads (the client cycle of this process serves its own sessions).
inline std::string askConsole(int s, const std::string& line, const std::function<void()>& pump = [] {})
{
    if (write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string out;
    auto quietSince = std::chrono::steady_clock::now();
    const auto end = quietSince + std::chrono::milliseconds(kAnswerBoundMs);
    while (std::chrono::steady_clock::now() < end) {
        pump();
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t n = read(s, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
            quietSince = std::chrono::steady_clock::now();
            continue;
        }
        const bool closed = out.size() >= 3 && out.compare(out.size() - 3, 3, ">\n>") == 0;
        if ((closed || out == "\n>") && std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(300))
            break;
    }
    return out;
}

// Checks each row's answer; the answer's leading line breaks do not count.
inline void expectConsoleRows(int s, const std::vector<ConsoleRow>& rows, const std::function<void()>& pump = [] {})
{
    for (const ConsoleRow& row : rows) {
        std::string out = askConsole(s, std::string(row.line) + "\n", pump);
        const std::string shown = out;
        out.erase(0, out.find_first_not_of('\n'));
        if (row.first == nullptr) {
            EXPECT_EQ(out.rfind("Variable unavailable: ", 0), 0u) << row.line << " answered:\n" << shown;
            continue;
        }
        EXPECT_EQ(shown.find("Variable unavailable"), std::string::npos) << row.line << " answered:\n" << shown;
        EXPECT_EQ(shown.find("Syntax:"), std::string::npos) << row.line << " answered:\n" << shown;
        EXPECT_EQ(out.rfind(row.first, 0), 0u) << row.line << " answered:\n" << shown;
    }
}

} // namespace kosp::test

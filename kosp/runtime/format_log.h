#pragma once

// Where the format and structure code reports: log entries, the message
// table, the debug output and the console. The log area installs the real
// writer; until then every line is dropped.
namespace kosp::detail {

enum class LineKind {
    Info = 0,  // log entry levels 0 to 3
    Warn = 1,
    Error = 2,
    Message,   // message table entry with a code
    Debug,     // debug output, written only while debugging is on
    Console,   // console output
};

using LineWriter = void (*)(LineKind kind, int code, const char* text);
using CodeText = const char* (*)(int code);

void set_format_line_writer(LineWriter writer, CodeText code_text);

// Formats at most 255 characters and hands them to the writer.
void format_line(LineKind kind, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Short text of a completion code ("" until installed).
const char* format_code_text(int code);

} // namespace kosp::detail

/*
 * Passes formatted lines and requests for code texts on to two function pointers held in atomics,
 * so they can be installed while other threads report.
 */
#include "kosp/runtime/format_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace kosp::detail {
namespace {
std::atomic<LineWriter> g_writer{nullptr};
std::atomic<CodeText> g_code_text{nullptr};
} // namespace

void set_format_line_writer(LineWriter writer, CodeText code_text)
{
    g_writer.store(writer, std::memory_order_release);
    g_code_text.store(code_text, std::memory_order_release);
}

void format_line(LineKind kind, int code, const char* format, ...)
{
    LineWriter writer = g_writer.load(std::memory_order_acquire);
    if (writer == nullptr) return;
    // The text lives in this stack frame, so a writer that keeps it after returning must copy it.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    writer(kind, code, text);
}

const char* format_code_text(int code)
{
    CodeText f = g_code_text.load(std::memory_order_acquire);
    return f != nullptr ? f(code) : "";
}

} // namespace kosp::detail

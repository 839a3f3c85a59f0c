// kosp_example: reads and writes properties of a kosp server through the
// synchronous call ExecLinkEx (scripts/demo.sh runs it against kospdemo).
//
//   kosp_example /CONTEXT/SERVER
//
// The server is found through the name files of KOSP_HOME (KOSP_STANDALONE
// set to TRUE works without a name server).
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"

namespace {

// The descriptor only points at data and copies nothing, so the variable behind it must live until
// the call that uses it has returned. count is in elements of format, not in bytes: one FMT_NAME64
// needs 64 bytes.
DTYPE value(void* data, int count, int format)
{
    DTYPE d{};
    d.data = data;
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    return d;
}

// A float as the shortest text that reads back as the same float.
std::string shortest(float f)
{
    char text[32];
    // std::to_chars writes no terminating zero, so the string is built from the range up to the
    // returned end pointer.
    const auto end = std::to_chars(text, text + sizeof text, f).ptr;
    return std::string(text, end);
}

// The wall-clock time of day with milliseconds, "HH:MM:SS.mmm".
std::string time_of_day()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps just the part below one second: 1700000000123 ms since the epoch gives
    // 123.
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec, ms);
    return text;
}

// Prints only on failure and returns true for code 0, so each caller shows its value in the true
// branch and counts a failure in the other.
bool check(const char* what, int code)
{
    if (code != 0) std::printf("%-28s failed: %s (%d)\n", what, cc2str(code), code);
    return code == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string server = argc > 1 ? argv[1] : "/DEMO/DEMO";
    const std::string dev1 = server + "/DEV1";
    const std::string dev2 = server + "/DEV2";
    int failures = 0;

    int32_t counter = 0;
    DTYPE c = value(&counter, 1, kosp::FMT_INT32);
    if (check("COUNTER", ExecLinkEx(dev1.c_str(), "COUNTER", &c, nullptr, 1, 1000)))
        std::printf("%-28s %d\n", "DEV1 COUNTER (INT32)", counter);
    else
        ++failures;

    float temperature = 0;
    DTYPE t = value(&temperature, 1, kosp::FMT_FLOAT);
    if (check("TEMPERATURE", ExecLinkEx(dev1.c_str(), "TEMPERATURE", &t, nullptr, 1, 1000)))
        std::printf("%-28s %s\n", "DEV1 TEMPERATURE (float)", shortest(temperature).c_str());
    else
        ++failures;

    char name[64] = {};
    DTYPE n = value(name, 1, kosp::FMT_NAME64);
    if (check("DEVNAME", ExecLinkEx(dev2.c_str(), "DEVNAME", &n, nullptr, 1, 1000)))
        std::printf("%-28s \"%s\"\n", "DEV2 DEVNAME (NAME64)", name);
    else
        ++failures;

    // WAVEFORM on the demo server is one sine period over 1024 points with amplitude device number
    // + 1. Index 256 is a quarter period, so DEV2 gives 3 there.
    std::vector<float> wave(1024);
    DTYPE w = value(wave.data(), 1024, kosp::FMT_FLOAT);
    if (check("WAVEFORM", ExecLinkEx(dev2.c_str(), "WAVEFORM", &w, nullptr, 1, 1000)))
        std::printf("%-28s 1024 values, [256] = %s\n", "DEV2 WAVEFORM (float[])", shortest(wave[256]).c_str());
    else
        ++failures;

    // A megabyte, 262,144 floats: over UDP datagrams and over TCP (access
    // bit 0x2000), with the default settings.
    std::vector<float> big(262144);
    for (const int access : {1, 0x2001}) {
        // Built anew on each pass, so that nothing the UDP call leaves in the descriptor reaches
        // the TCP call.
        DTYPE b = value(big.data(), static_cast<int>(big.size()), kosp::FMT_FLOAT);
        const auto start = std::chrono::steady_clock::now();
        if (check("BIGWAVE", ExecLinkEx(dev1.c_str(), "BIGWAVE", &b, nullptr, access, 1000))) {
            const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
            std::printf("%-28s %d values over %s in %.1f ms, [131072] = %s\n", "DEV1 BIGWAVE (float[], 1 MiB)",
                        b.elementCount, access == 1 ? "UDP" : "TCP", ms.count(), shortest(big[131072]).c_str());
        } else {
            ++failures;
        }
    }

    double set = 42.5;
    double echoed = 0;
    DTYPE in = value(&set, 1, kosp::FMT_DOUBLE);
    DTYPE out = value(&echoed, 1, kosp::FMT_DOUBLE);
    // Taken before the call, so the printed time is when the write was started, not when it was
    // answered.
    const std::string written_at = time_of_day();
    // The write's own answer lands in echoed and is not printed. The value shown comes from a
    // second, separate read into a variable that starts at 0.
    if (check("SETPOINT write", ExecLinkEx(dev2.c_str(), "SETPOINT", &out, &in, 3, 1000))) {
        double back = 0;
        DTYPE r = value(&back, 1, kosp::FMT_DOUBLE);
        if (check("SETPOINT read", ExecLinkEx(dev2.c_str(), "SETPOINT", &r, nullptr, 1, 1000)))
            std::printf("%-28s wrote %.2f at %s, read back %.2f\n", "DEV2 SETPOINT (double)", set,
                        written_at.c_str(), back);
        else
            ++failures;
    } else {
        ++failures;
    }
    CloseClients(1);
    // A failed call does not stop the ones after it, but one failure is enough for exit status 1.
    return failures == 0 ? 0 : 1;
}

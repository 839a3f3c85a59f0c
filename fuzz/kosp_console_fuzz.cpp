// Feeds console command lines to the interpreter.
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // "set logdbg = 1" writes debug.log into the working directory.
    char dir[] = "/tmp/kosp_console_fuzz.XXXXXX";
    if (mkdtemp(dir) != nullptr && chdir(dir) != 0) std::abort();
    foregroundTTY.store(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.c_str();
    const size_t start = line.find_first_not_of(" \t");
    // Quitting ends the process.
    if (start != std::string::npos && (line.compare(start, 4, "quit") == 0 || line.compare(start, 4, "exit") == 0)) {
        return 0;
    }
    InterpretCommand(line.c_str());
    return 0;
}

#include "kosp/runtime/runtime_reset.h"

#include "kosp/runtime/formats.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/system_structs.h"

namespace kosp::detail {
// Areas add their reset functions here (declared in runtime_reset.h).
} // namespace kosp::detail

int kosp_runtime_reset()
{
    kosp::detail::resetErrors();
    kosp::detail::resetMessages();
    kosp::detail::resetLogs();
    kosp::detail::resetConsoleOutput();
    kosp::detail::resetMutexes();
    kosp::detail::resetPaths();
    kosp::detail::resetSettings();
    kosp::detail::resetTimestamps();
    kosp::detail::reset_control_structs();
    kosp::detail::reset_struct_registry();
    kosp::detail::reset_formats();
    kosp::detail::resetStringConvert();
    kosp::detail::resetArrayText();
    return 0;
}

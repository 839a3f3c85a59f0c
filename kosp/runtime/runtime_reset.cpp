#include "kosp/runtime/runtime_reset.h"

namespace kosp::detail {
// Areas add their reset functions here (declared in runtime_reset.h).
} // namespace kosp::detail

int kosp_runtime_reset()
{
    return 0;
}

#include "kosp/runtime/runtime_reset.h"

#include "kosp/runtime/errors.h"

namespace kosp::detail {
// Areas add their reset functions here (declared in runtime_reset.h).
} // namespace kosp::detail

int kosp_runtime_reset()
{
    kosp::detail::resetErrors();
    return 0;
}

#include "kosp/client/client_reset.h"

#include "kosp/runtime/runtime_reset.h"

int kosp_client_reset()
{
    if (kosp_runtime_reset() != 0) return -1;
    return 0;
}

#include "kosp/runtime/rt5_hooks.h"

#include "kosp/runtime/kernel.h"
#include "kosp/runtime/threads.h"

namespace kosp::hooks {

int defaultServerCycle()
{
    // A stop under way advances by one per pass, as the server's own pass
    // does, so that a server-cycle thread reaches its end.
    int condition = ServerExitCondition.load();
    while (condition > 0 && !ServerExitCondition.compare_exchange_weak(condition, condition + 1)) {
    }
    return 0;
}

void defaultScavengerTask(void*)
{
    gScavangerThreadBusy.store(0);
}

} // namespace kosp::hooks

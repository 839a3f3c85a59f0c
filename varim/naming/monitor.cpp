#include "varim/naming/monitor.h"

namespace varim {

void Monitor::run_callback(EqData* value) {
    if (!callback) return;
    callback(value, user_data);
    last_use = Timestamp::now();
}

}  // namespace varim

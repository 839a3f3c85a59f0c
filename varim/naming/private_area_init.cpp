// The load-time initialiser of the process-wide client state. It sits in a
// file of its own so that a program linking the static library builds the
// state at load only when it refers to varim::private_area_init_done (the
// Python module does); others build it on first use.
#include "varim/naming/private_area.h"

namespace varim {

extern const bool private_area_init_done;
const bool private_area_init_done = [] {
    private_area_ptr = PrivateArea::get();
    return true;
}();

}  // namespace varim

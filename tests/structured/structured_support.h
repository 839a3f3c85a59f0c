// Helpers shared by the structured-data tests.
#pragma once

#include <string>

#include "varim/values/eq_errors.h"

namespace varim::test {

// The message of the Error that `f` throws, or "(no error)": lets a test
// check both that a call is refused and why.
template <typename F>
std::string error_of(F&& f)
{
    try {
        f();
    } catch (const varim::Error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace varim::test

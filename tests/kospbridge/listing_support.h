#pragma once
// Reading a name listing back in the bridge's tests.
#include <string>
#include <vector>

#include "varim/values/eq_data.h"
#include "varim/values/eq_types.h"

namespace varim::test {

// The listing's elements as "int text".
inline std::vector<std::string> listed(const EqData& out)
{
    std::vector<std::string> v;
    if (out.type() != DATA_A_USTR) return v;
    for (int i = 0; i < out.length(); ++i) {
        int type = 0;
        float f1 = 0, f2 = 0;
        long t = 0;
        char* text = nullptr;
        out.get_ustr(&type, &f1, &f2, &t, &text, i);
        v.push_back(std::to_string(type) + " " + (text != nullptr ? text : ""));
    }
    return v;
}

}  // namespace varim::test

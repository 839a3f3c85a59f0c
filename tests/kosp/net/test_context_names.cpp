/*
 * Checks which texts count as a system context decoration: a whole word in either case, behind at
 * most one dot; null gives 0.
 */
#include <gtest/gtest.h>

#include "kosp/net/context_names.h"

TEST(ContextNames, SystemDecorations)
{
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"TEST", 1}, {".sim", 1}, {"Ext", 1}, {".TEST", 1},
        {"SIMX", 0}, {"SI", 0}, {"VAC", 0}, {"", 0}, {".", 0}, {"..SIM", 0}, {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSystemContextDecoration(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

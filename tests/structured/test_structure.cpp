/*
 * Checks the containers that group fields: Structure, a list searched by position or name, and
 * StructureHolder, which wraps one and copies it deeply. The tests cover the field limit, lookup,
 * text output, equality and the change from viewed to owned data. Refused calls are followed by a
 * look at the contents, since a failed insertion must leave them as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/structured/structured_support.h"
#include "varim/structured/structure.h"

using varim::Field;
using varim::Structure;
using varim::StructureHolder;
using varim::test::error_of;

namespace {

const std::string limit_message = "A structure cannot hold more than 100000 fields";

}  // namespace

TEST(Structure, FieldLimitIsCheckedBeforeAnyChange) {
    Structure s;
    // Exactly 100000 is still allowed; the next line asks for one more and is refused.
    s.reserve(100000);
    EXPECT_EQ(error_of([&] { s.reserve(100001); }), limit_message);
    for (unsigned i = 0; i < 100000; ++i) s.emplace_back("f", static_cast<int>(i));
    ASSERT_EQ(s.size(), 100000u);

    // The structure is full, so each way of adding a field is tried in turn, with both copied and
    // moved arguments.
    EXPECT_EQ(error_of([&] { s.push_back(Field("x", 1)); }), limit_message);
    const Field f("x", 1);
    EXPECT_EQ(error_of([&] { s.push_back(f); }), limit_message);
    EXPECT_EQ(error_of([&] { s.insert(s.begin(), f); }), limit_message);
    EXPECT_EQ(error_of([&] { s.insert(s.begin(), Field("y", 2)); }), limit_message);
    EXPECT_EQ(error_of([&] { s.emplace_back("z", 3); }), limit_message);
    EXPECT_EQ(s.size(), 100000u);
    EXPECT_EQ(s.at(99999).front<int>(), 99999);

    std::vector<Field> many(100001, Field("m", 0));
    EXPECT_EQ(error_of([&] { StructureHolder h(many.data(), many.data() + many.size()); }), limit_message);
    // The same array with one field fewer passes, so the limit itself is inclusive here too.
    StructureHolder h(many.data(), many.data() + 100000);
    EXPECT_EQ(h.size(), 100000u);
}

TEST(Structure, AccessByPositionAndName) {
    Structure s{Field("a", 1), Field("b", 2), Field("a", 3)};
    EXPECT_EQ(error_of([&] { s.at(3); }), "Index out of range: 3 >= 3");
    EXPECT_EQ(s["a"].front<int>(), 1);  // first of the duplicates
    EXPECT_EQ(error_of([&] { s["A"]; }), "Field \"A\" not found");
    EXPECT_EQ(s[1].get_name(), "b");  // unchecked position still reachable

    // Inserting may move the fields to new memory, so the returned pointer is the one to use, not
    // an iterator taken before.
    Field* inserted = s.insert(s.begin() + 1, Field("i", 9));
    EXPECT_EQ(inserted, &s.at(1));
    EXPECT_EQ(s.at(2).get_name(), "b");
}

TEST(Structure, TextOutput) {
    EXPECT_EQ(to_string(Structure{}), "{\n}");
    EXPECT_EQ(to_string(Structure{Field("a", 1), Field("b", "x")}),
              "{\n  \"a\" (int32): 1,\n  \"b\" (string): \"x\"\n}");
    // Only the outer structure gets a line for each field; a nested one stays on a single line in
    // brackets.
    EXPECT_EQ(to_string(Structure{Field("n", Structure{Field("a", 1), Field("b", 2)})}),
              "{\n  \"n\" (field): [\"a\" (int32): 1, \"b\" (int32): 2]\n}");
}

TEST(StructureHolder, EmptyHoldersAreEqualAndOwning) {
    const StructureHolder a;
    // Made from an empty Structure instead of from nothing, which must make no difference to
    // equality.
    const StructureHolder b{Structure{}};
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.is_owning());
    EXPECT_EQ(a.size(), 0u);
    EXPECT_TRUE(Structure{}.is_owning());
}

TEST(StructureHolder, CopiesAreIndependentAndOrderMatters) {
    StructureHolder source{Field("a", 1), Field("b", 2)};
    StructureHolder copy = source;
    EXPECT_TRUE(copy == source);
    // A shared structure would let this change reach source as well.
    copy.get().at(0) = Field("a", 5);
    EXPECT_EQ(source.get().at(0).front<int>(), 1);
    EXPECT_TRUE(copy != source);

    // The same two fields in another order are a different structure.
    const StructureHolder reordered{Field("b", 2), Field("a", 1)};
    EXPECT_FALSE(reordered == source);

    copy = source;
    EXPECT_TRUE(copy == source);
    // Assigning a holder to itself must not destroy the fields before they are copied.
    const StructureHolder& self = copy;
    copy = self;
    EXPECT_TRUE(copy == source);

    StructureHolder moved = std::move(copy);
    EXPECT_TRUE(moved == source);
    copy = source;  // a moved-from holder can be assigned again
    EXPECT_TRUE(copy == source);

    ASSERT_EQ(source.as_span().size(), 2u);
    // The span points at the holder's own fields, so it is valid only as long as they stay in
    // place.
    EXPECT_EQ(source.as_span().data(), source.begin());
    EXPECT_EQ(source.end() - source.begin(), 2);
}

TEST(StructureHolder, MakeOwningTurnsSpansIntoEqualVectors) {
    std::vector<double> data = {1.0, 2.0};
    Structure viewing{Field("v", Field::Span<double>(data.data(), data.size()))};
    EXPECT_FALSE(viewing.is_owning());
    // Replaces the span by a vector with the same values, which is why the comparison below with a
    // vector field holds.
    viewing.make_owning();
    EXPECT_TRUE(viewing.is_owning());
    EXPECT_TRUE(StructureHolder(viewing) == StructureHolder{Field("v", Field::Vector<double>{1.0, 2.0})});
}

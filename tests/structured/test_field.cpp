/*
 * Checks how a Field stores, compares, prints and hands out its elements. A field has a name and a
 * variant that holds a vector, a span or a nested structure; a span or a text view leaves the data
 * with someone else, and make_owning turns it into owned data. Several tests therefore change the
 * source after a copy or a make_owning and look whether the field still shows the old value. The
 * later tests cover typed access through span, vector, front and as, where the exact error texts
 * are part of what is checked. Small builders in the unnamed namespace supply the float fields and
 * a field whose variant holds nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "varim/structured/field.h"
#include "varim/structured/serializer.h"
#include "tests/structured/structured_support.h"
#include "varim/structured/structure.h"

using varim::Field;
using varim::Structure;
using TypeId = Field::TypeId;
using varim::test::error_of;

namespace {

// The field views the caller's array, so that array has to outlive the field or be taken over by
// make_owning first.
Field floats_span(const char* name, const float* data, std::size_t n) {
    return Field(name, Field::Span<float>(data, n));
}

// The values are copied into a vector inside the field, so nothing outside has to stay alive.
Field floats_vector(const char* name, std::initializer_list<float> values) {
    return Field(name, Field::Vector<float>(values));
}

// A forward iterator whose dereference throws, to leave a variant valueless.
struct ThrowingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    // The position is the whole state: 0 and 1 compare unequal and so form a range of one element,
    // enough to force a dereference.
    int pos = 0;
    const std::string& operator*() const { throw std::runtime_error("copy failed"); }
    ThrowingIterator& operator++() {
        ++pos;
        return *this;
    }
    ThrowingIterator operator++(int) {
        auto old = *this;
        ++pos;
        return old;
    }
    // Compares pos, and the language derives != from it, which range constructors need to find the
    // end.
    bool operator==(const ThrowingIterator&) const = default;
};

// Emplacing destroys the old alternative before it builds the new one, so an exception in between
// leaves the variant without a value. The exception is expected and dropped here, and moving the
// empty variant into the field keeps it empty.
Field valueless_field(const char* name) {
    Field::ValueType value;
    try {
        // The range has a length of 1, so the vector must read one string, and that read throws.
        value.emplace<Field::Vector<std::string>>(ThrowingIterator{0}, ThrowingIterator{1});
    } catch (const std::runtime_error&) {
    }
    return Field(name, std::move(value));
}

}  // namespace

// A single value has no storage class of its own: it becomes an owning vector of size 1, and its
// text shows the element without brackets.
TEST(Field, ScalarConstructionGivesOneElementVector) {
    const Field f("x", 5);
    EXPECT_EQ(f.get_type_id(), TypeId::int32);
    EXPECT_EQ(f.get_storage_class(), Field::StorageClass::vector);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_TRUE(f.is_owning());
    EXPECT_EQ(to_string(f), "\"x\" (int32): 5");

    EXPECT_EQ(Field("b", true).get_type_id(), TypeId::boolean);
    EXPECT_EQ(Field("t", varim::Timestamp(1)).get_type_id(), TypeId::timestamp);
    EXPECT_EQ(Field("e", varim::EventId(7)).get_type_id(), TypeId::event_id);
    // The cast matters, since a plain 3 is an int and would give int32.
    EXPECT_EQ(Field("u", static_cast<unsigned short>(3)).get_type_id(), TypeId::uint16);
}

// A pointer converts to bool by a built-in conversion, which overload resolution prefers to
// building a std::string. Text given as const char* therefore needs handling of its own, or "abc"
// would become the boolean true.
TEST(Field, StringLiteralMakesATextFieldNotABoolean) {
    const Field f("x", "abc");
    EXPECT_EQ(f.get_type_id(), TypeId::string);
    EXPECT_TRUE(f.is_owning());
    EXPECT_EQ(f.as<std::string>(0), "abc");

    char buffer[] = "temporary";
    const char* pointer = buffer;
    const Field g("y", pointer);
    buffer[0] = 'X';  // the field holds its own copy
    EXPECT_EQ(g.as<std::string>(0), "temporary");
}

TEST(Field, ViewedTextBecomesOwnedByMakeOwning) {
    std::string source = "hello";
    // Until make_owning runs, the field reads the characters of source, which must stay alive and
    // unmoved.
    Field f("x", tovik::string_view(source));
    EXPECT_EQ(f.get_type_id(), TypeId::string_view);
    EXPECT_FALSE(f.is_owning());
    EXPECT_EQ(to_string(f), "\"x\" (string_view): \"hello\"");

    f.make_owning();
    EXPECT_EQ(f.get_type_id(), TypeId::string);
    EXPECT_TRUE(f.is_owning());
    // Changing the source after the switch proves that the characters were copied: the field still
    // says hello, not Jello.
    source[0] = 'J';
    EXPECT_EQ(to_string(f), "\"x\" (string): \"hello\"");

    EXPECT_EQ(Field("x", std::string("s")).get_type_id(), TypeId::string);
}

// Equality looks at the kind of storage as well as the elements, so a span and a vector with the
// same three floats differ. After make_owning both hold a vector and compare equal.
TEST(Field, SpanAndVectorDifferUntilMakeOwning) {
    std::vector<float> data = {1.5f, 2.5f, 3.5f};
    Field span = floats_span("v", data.data(), data.size());
    const Field vector = floats_vector("v", {1.5f, 2.5f, 3.5f});
    EXPECT_EQ(span.get_storage_class(), Field::StorageClass::span);
    EXPECT_EQ(span.get_type_id(), TypeId::float32);
    EXPECT_FALSE(span.is_owning());
    EXPECT_FALSE(span == vector);

    span.make_owning();
    EXPECT_TRUE(span.is_owning());
    EXPECT_TRUE(span == vector);
    data[0] = 99.0f;  // no longer viewed
    EXPECT_TRUE(span == vector);
}

// Fields are equal when the names match exactly, the variants hold the same alternative and the
// elements compare equal with ==. Floating-point rules carry over: 0.0 equals -0.0, while a field
// with a NaN differs even from its own copy.
TEST(Field, Equality) {
    EXPECT_FALSE(Field("a", 1) == Field("b", 1));
    EXPECT_FALSE(Field("a", 1) == Field("A", 1));
    EXPECT_FALSE(Field("a", 1) == Field("a", 2u));  // other alternative
    EXPECT_TRUE(Field("a", 0.0) == Field("a", -0.0));
    const Field nan("n", std::numeric_limits<double>::quiet_NaN());
    const Field copy = nan;
    EXPECT_FALSE(nan == copy);

    // Same name and same text, but string and string_view are different alternatives, so the
    // fields are unequal.
    const Field owned("s", std::string("t"));
    const Field viewed("s", tovik::string_view("t"));
    EXPECT_FALSE(owned == viewed);

    Field::Vector<int> big;
    for (int i = 0; i < 100; ++i) big.push_back(i);
    Field::Vector<int> big2(big);
    // The only difference is in the last of 100 elements, so a comparison that stops early would
    // miss it.
    big2[99] = -1;
    EXPECT_TRUE(Field("i", Field::Vector<int>(big)) == Field("i", Field::Vector<int>(big)));
    // The vectors are moved here because this is their last use; the line above had to copy big to
    // keep it intact.
    EXPECT_FALSE(Field("i", std::move(big)) == Field("i", std::move(big2)));
}

TEST(Field, TypeIdTexts) {
    // These values lie next to the accepted IDs or at the ends of the byte range: 15 and 128 are
    // valid, 16, 127 and 129 are not.
    for (int b : {0, 16, 127, 129, 255})
        EXPECT_EQ(error_of([&] { Field::to_type_id(static_cast<unsigned char>(b)); }),
                  "Unknown struct field type ID: " + std::to_string(b));
    EXPECT_EQ(Field::to_type_id(128), TypeId::string_view);
    EXPECT_EQ(Field::to_type_id(15), TypeId::field);
    EXPECT_EQ(to_string(TypeId::event_id), "event_id");
    EXPECT_EQ(to_string(TypeId::float64), "float64");
    EXPECT_EQ(to_string(Field::StorageClass::span), "span");
    EXPECT_EQ(error_of([] { to_string(static_cast<Field::StorageClass>(3)); }), "Unknown storage class");
    EXPECT_EQ(error_of([] { to_string(static_cast<TypeId>(200)); }), "Unknown struct field type ID: 200");
}

// A field with exactly one element prints it bare, while any other count, zero included, is put in
// brackets. The same holds for nested structures, where the elements are fields.
TEST(Field, TextOutput) {
    EXPECT_EQ(to_string(Field("temp", 21.5)), "\"temp\" (float64): 21.5");
    EXPECT_EQ(to_string(Field("ids", Field::Vector<int>{1, 2, 3})), "\"ids\" (int32): [1, 2, 3]");
    EXPECT_EQ(to_string(Field("names", Field::Vector<std::string>{"a", "b"})), "\"names\" (string): [\"a\", \"b\"]");
    EXPECT_EQ(to_string(Field("s", Structure{Field("a", 1), Field("b", false)})),
              "\"s\" (field): [\"a\" (int32): 1, \"b\" (boolean): 0]");
    EXPECT_EQ(to_string(Field("s", Structure{Field("a", 1)})), "\"s\" (field): \"a\" (int32): 1");
    EXPECT_EQ(to_string(Field("e", Field::Vector<double>{})), "\"e\" (float64): []");
    // The element is printed as a character, so 65 appears as A although the type reads int8.
    EXPECT_EQ(to_string(Field("c", static_cast<signed char>(65))), "\"c\" (int8): A");
    EXPECT_EQ(to_string(Field("q", "a\"b\n")), "\"q\" (string): \"a\\\"b\\n\"");
    // Time stamps print in nanoseconds: 1500000 microseconds give 1500000000.
    EXPECT_EQ(to_string(Field("t", varim::Timestamp::from_microseconds(1500000))),
              "\"t\" (timestamp): 1500000000");
    EXPECT_EQ(to_string(Field("m", varim::EventId(-4))), "\"m\" (event_id): -4");
    EXPECT_EQ(to_string(Field("f", 1.0f / 3.0f)), "\"f\" (float32): 0.333333");
}

TEST(Field, LookupInNestedStructure) {
    Field s("s", Structure{Field("a", 1), Field("b", 2)});
    EXPECT_EQ(s["b"].front<int>(), 2);
    EXPECT_EQ(s[0u].get_name(), "a");
    // Both lookups throw on a miss, and the index message gives the index first and the field
    // count second.
    EXPECT_EQ(error_of([&] { s["x"]; }), "Field \"x\" not found");
    EXPECT_EQ(error_of([&] { s[2u]; }), "Index out of range: 2 >= 2");

    const Field i("i", 5);
    // Looking up by name in a plain field gives the same text as by index, so the message speaks
    // of an index in both cases.
    EXPECT_EQ(error_of([&] { i["a"]; }), "[]-lookup by index is not supported for fields of type int32");
    EXPECT_EQ(error_of([&] { i[0u]; }), "[]-lookup by index is not supported for fields of type int32");
}

// One viewing field is enough to make the outer field non-owning. make_owning has to walk down
// into the structure: it converts the span and leaves the field that already owned its data as a
// vector.
TEST(Field, MakeOwningReachesIntoNestedStructures) {
    std::vector<int> data = {4, 5};
    Field f("outer", Structure{Field("owned", 1), Field("viewed", Field::Span<int>(data.data(), 2))});
    EXPECT_FALSE(f.is_owning());
    f.make_owning();
    EXPECT_TRUE(f.is_owning());
    EXPECT_EQ(f["viewed"].get_storage_class(), Field::StorageClass::vector);
    EXPECT_EQ(f["owned"].get_storage_class(), Field::StorageClass::vector);
    data[0] = 0;
    EXPECT_EQ(f["viewed"].front<int>(), 4);
    // With no fields there is nothing that could view foreign data, so an empty structure counts
    // as owning.
    EXPECT_TRUE(Field("n", Structure{}).is_owning());
}

TEST(Field, CopiesOfNestedStructuresAreDeep) {
    const Field a("s", Structure{Field("x", 1)});
    Field b = a;
    // If the copy shared its structure with a, this write would show up in a["x"] too.
    b["x"] = Field("x", 2);
    EXPECT_EQ(a["x"].front<int>(), 1);
    EXPECT_FALSE(a == b);
    b = a;
    EXPECT_TRUE(a == b);
    b = Field("v", Field::Vector<float>{1.0f});  // structure replaced by a vector
    EXPECT_EQ(b.get_type_id(), TypeId::float32);
    // The variant now holds a vector, so this assignment has to build the structure anew, unlike
    // the one above, which had a structure to replace.
    b = a;
    EXPECT_TRUE(a == b);
}

// A field assigned one of its own nested fields takes it whole before it
// lets go of the structure that holds it.
TEST(Field, AssignedItsOwnNestedField) {
    Field moved("s", Structure{Field("t", Structure{Field("a", 1)})});
    moved = std::move(moved["t"]);
    EXPECT_EQ(moved.get_name(), "t");
    EXPECT_EQ(moved["a"].front<int>(), 1);

    Field copied("s", Structure{Field("t", Structure{Field("a", 2)})});
    copied = copied["t"];
    EXPECT_EQ(copied.get_name(), "t");
    EXPECT_EQ(copied["a"].front<int>(), 2);

    // Here the nested field holds a number, so the assignment also changes the alternative from
    // structure to vector.
    Field leaf("s", Structure{Field("x", 3)});
    leaf = std::move(leaf["x"]);
    EXPECT_EQ(leaf.get_name(), "x");
    EXPECT_EQ(leaf.front<int>(), 3);
    // Moving a field onto itself must leave its value in place; the reference makes source and
    // target the same object.
    Field& self = leaf;
    leaf = std::move(self);
    EXPECT_EQ(leaf.front<int>(), 3);
}

// Whatever has to look into the variant throws, whereas equality works: two valueless fields with
// the same name are equal, and a valueless field differs from one that holds an empty vector.
TEST(Field, ValuelessFieldThrowsButCompares) {
    const Field v = valueless_field("v");
    ASSERT_TRUE(v.get_value().valueless_by_exception());
    EXPECT_THROW(v.get_type_id(), tovik::bad_variant_access);
    EXPECT_THROW(v.get_storage_class(), tovik::bad_variant_access);
    EXPECT_THROW(v.size(), tovik::bad_variant_access);
    EXPECT_THROW(v.is_owning(), tovik::bad_variant_access);
    EXPECT_THROW(v.span<int>(), tovik::bad_variant_access);
    EXPECT_THROW(v.as<std::string>(0), tovik::bad_variant_access);
    EXPECT_THROW(to_string(v), tovik::bad_variant_access);
    // make_owning and vector change the field or allow changes to it, so they need one that is not
    // const.
    Field w = valueless_field("v");
    EXPECT_THROW(w.make_owning(), tovik::bad_variant_access);
    EXPECT_THROW(w.vector<int>(), tovik::bad_variant_access);
    EXPECT_TRUE(v == w);
    EXPECT_FALSE(v == Field("v", Field::Vector<std::string>{}));
    EXPECT_FALSE(valueless_field("other") == w);

    varim::Serializer<varim::VectorStorage> writer;
    EXPECT_THROW(writer.write(v), tovik::bad_variant_access);
    // The write must fail before the name or any other byte reaches the storage, otherwise half a
    // field would be left there.
    EXPECT_TRUE(writer.get_storage().get_vector().empty());
}

// ---- typed element access --------------------------------------------------

TEST(FieldAccess, SpanGivesTheElementsWithoutCopy) {
    const float data[] = {1, 2, 3};
    const Field span = floats_span("s", data, 3);
    // Equal pointers, not just equal values, show that no copy was made.
    EXPECT_EQ(span.span<float>().data(), data);
    EXPECT_EQ(span.span<float>().size(), 3u);

    const Field vector = floats_vector("v", {1, 2, 3});
    const auto& held = tovik::get<Field::Vector<float>>(vector.get_value());
    EXPECT_EQ(vector.span<float>().data(), held.data());
    EXPECT_EQ(vector.span<float>().size(), 3u);

    const Field nested("n", Structure{Field("a", 1), Field("b", 2)});
    const auto fields = nested.span<Field>();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].get_name(), "a");
    EXPECT_EQ(fields[1].get_name(), "b");
}

// The index is checked before the type: front<int> on the empty float field reports index 0 of 0
// elements, and as<std::string>(3) reports the range rather than the conversion. vector also
// demands owned storage, so vector<float> on a span fails although the element type fits.
TEST(FieldAccess, MismatchAndRangeMessages) {
    const float data[] = {1, 2};
    const Field floats = floats_vector("f", {1.5f});
    const Field empty_floats = floats_vector("e", {});
    const Field views("v", tovik::string_view("abc"));
    const Field strings("s", Field::Vector<std::string>{"x", "yz"});
    const Field ints("i", Field::Vector<int>{1, 2});
    const Field nested("n", Structure{Field("a", 1)});
    const Field span = floats_span("p", data, 2);
    const Field stamp("t", varim::Timestamp(0));
    // vector needs a field that is not const, and the copy of a span field is still a span.
    Field mutable_span = span;

    // The lambdas capture by reference, so the fields above must stay in scope until the loop has
    // run them.
    struct Case {
        std::function<void()> access;
        std::string message;
    };
    const Case cases[] = {
        {[&] { floats.span<double>(); }, "Field type mismatch: float64 requested, but type is float32"},
        {[&] { views.span<std::string>(); }, "Field type mismatch: string requested, but type is string_view"},
        {[&] { strings.span<tovik::string_view>(); }, "Field type mismatch: string_view requested, but type is string"},
        {[&] { ints.span<Field>(); }, "Field type mismatch: field requested, but type is int32"},
        {[&] { empty_floats.front<int>(); }, "Element index 0 is out of range (field has 0 elements)"},
        {[&] { floats.front<int>(); }, "Field type mismatch: int32 requested, but type is float32"},
        {[&] { nested.front<int>(); }, "Field type mismatch: int32 requested, but type is field"},
        {[&] { ints.as<std::string>(0); }, "Cannot convert type int to string"},
        {[&] { ints.as<std::string>(3); }, "Element index 3 is out of range (field has 2 elements)"},
        {[&] { nested.as<tovik::string_view>(0); }, "Cannot convert type varim::Field to string view"},
        {[&] { stamp.as<std::string>(0); }, "Cannot convert type varim::Timestamp to string"},
        {[&] { span.as<tovik::string_view>(0); }, "Cannot convert type float to string view"},
        {[&] { mutable_span.vector<float>(); }, "Field type mismatch: vector<float32> requested, but type is span<float32>"},
        {[&] { mutable_span.vector<int>(); }, "Field type mismatch: vector<int32> requested, but type is span<float32>"},
        {[&] { Field n = nested; n.vector<std::string>(); },
         "Field type mismatch: vector<string> requested, but type is structure<field>"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.access), c.message);
}

TEST(FieldAccess, TextConversions) {
    const std::string source = "abc";
    const Field views("v", tovik::string_view(source));
    EXPECT_EQ(views.as<std::string>(0), "abc");
    EXPECT_EQ(views.as<tovik::string_view>(0).data(), source.data());

    const Field strings("s", Field::Vector<std::string>{"x", "yz"});
    // The view points into the string held by the field, so it is good only while the field lives
    // and that string is unchanged.
    const tovik::string_view yz = strings.as<tovik::string_view>(1);
    EXPECT_EQ(yz, "yz");
    EXPECT_EQ(yz.data(), tovik::get<Field::Vector<std::string>>(strings.get_value())[1].data());
}

TEST(FieldAccess, VectorIsWritableAndMakeOwningEnablesIt) {
    const float data[] = {1, 2};
    Field f = floats_span("p", data, 2);
    f.make_owning();
    // Possible only after make_owning: on the original span this call would throw, and a view of
    // two floats has no room for a third.
    f.vector<float>().push_back(3);
    EXPECT_EQ(to_string(f), "\"p\" (float32): [1, 2, 3]");
    EXPECT_EQ(f.front<float>(), 1.0f);
}

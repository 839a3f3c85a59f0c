/*
 * Builds, copies, compares and prints named fields whose value is a variant of vectors, spans or
 * one nested structure. The variant's index determines the element type and the storage class, so
 * the table and the two index constants below must follow the order of the alternatives in
 * ValueType. Views and spans refer to memory held elsewhere until make_owning replaces them with
 * vectors, going down into nested structures. The type queries throw for a variant that lost its
 * value, while comparison treats that state as a case of its own.
 */
#include "varim/structured/field.h"

#include <array>
#include <cstring>
#include <ostream>
#include <sstream>

#include "varim/structured/structure.h"

namespace varim {

namespace {

// The one table of type texts; every message and the text output use it.
const char* get_type_name(Field::TypeId type) {
    // There is no default branch, so a compiler can warn when a new type lacks its text. A number
    // outside the enumeration falls through to the throw.
    switch (type) {
    case Field::TypeId::boolean: return "boolean";
    case Field::TypeId::int8: return "int8";
    case Field::TypeId::uint8: return "uint8";
    case Field::TypeId::int16: return "int16";
    case Field::TypeId::uint16: return "uint16";
    case Field::TypeId::int32: return "int32";
    case Field::TypeId::uint32: return "uint32";
    case Field::TypeId::int64: return "int64";
    case Field::TypeId::uint64: return "uint64";
    case Field::TypeId::float32: return "float32";
    case Field::TypeId::float64: return "float64";
    case Field::TypeId::timestamp: return "timestamp";
    case Field::TypeId::event_id: return "event_id";
    case Field::TypeId::string: return "string";
    case Field::TypeId::field: return "field";
    case Field::TypeId::string_view: return "string_view";
    }
    throw Error(tovik::cat("Unknown struct field type ID: ", static_cast<int>(type)));
}

const char* get_storage_class_name(Field::StorageClass storage_class) {
    switch (storage_class) {
    case Field::StorageClass::vector: return "vector";
    case Field::StorageClass::span: return "span";
    case Field::StorageClass::structure: return "structure";
    }
    throw Error("Unknown storage class");
}

using TypeId = Field::TypeId;

// TypeId by variant index (vectors 0-14, spans 15-27, structure 28).
constexpr std::array<TypeId, 29> type_ids_by_index = {
    TypeId::boolean, TypeId::int8,     TypeId::uint8,     TypeId::int16,       TypeId::uint16,  TypeId::int32,
    TypeId::uint32,  TypeId::int64,    TypeId::uint64,    TypeId::float32,     TypeId::float64, TypeId::event_id,
    TypeId::timestamp, TypeId::string, TypeId::string_view, TypeId::boolean,   TypeId::int8,    TypeId::uint8,
    TypeId::int16,   TypeId::uint16,   TypeId::int32,     TypeId::uint32,      TypeId::int64,   TypeId::uint64,
    TypeId::float32, TypeId::float64,  TypeId::event_id,  TypeId::timestamp,   TypeId::field};

// There are 15 vector alternatives but only 13 span ones, because string and string_view have no
// span form.
constexpr std::size_t first_span_index = 15;
// The last alternative, so the table above needs one entry more than this number.
constexpr std::size_t structure_index = 28;

// False unless the specialization below matches, which lets the visitors test for any vector
// without listing the element types.
template <typename A>
inline constexpr bool is_vector_alternative = false;
template <typename T>
inline constexpr bool is_vector_alternative<Field::Vector<T>> = true;
template <typename A>
inline constexpr bool is_span_alternative = false;
template <typename T>
inline constexpr bool is_span_alternative<Field::Span<T>> = true;

// Pairwise element equality; integers and bools compare as blocks of bytes.
template <typename T>
bool elements_equal(const T* a, const T* b, std::uint64_t n) {
    // An empty range may come with a null pointer, which memcmp does not accept even for zero
    // bytes.
    if (n == 0) return true;
    if constexpr (std::is_integral_v<T>) {
        // Works for integers because equal values have equal bytes. Floating-point numbers need
        // the loop: 0.0 and -0.0 are equal but differ in their bytes.
        return std::memcmp(a, b, n * sizeof(T)) == 0;
    } else {
        // Uses the element's own comparison, so a NaN makes two fields unequal, even a field and
        // its own copy.
        for (std::uint64_t i = 0; i < n; ++i)
            if (!(a[i] == b[i])) return false;
        return true;
    }
}

template <typename T>
void write_element(std::ostream& os, const T& element) {
    // Written as a digit, so the output does not depend on the stream's boolalpha setting.
    if constexpr (std::is_same_v<T, bool>) {
        os << (element ? '1' : '0');
    } else if constexpr (std::is_same_v<T, EventId>) {
        os << static_cast<long long>(element.value());
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, tovik::string_view>) {
        os << '"' << tovik::escape(tovik::string_view(element.data(), element.size())) << '"';
    } else {
        os << element;
    }
}

template <typename Range>
void write_elements(std::ostream& os, const Range& elements, std::uint64_t count) {
    // One element is written bare and any other number in brackets: 5 alone gives 5, then 5 and 6
    // give [5, 6], and no elements give [].
    if (count == 1) {
        write_element(os, *elements.begin());
        return;
    }
    os << '[';
    bool first = true;
    for (const auto& e : elements) {
        if (!first) os << ", ";
        first = false;
        write_element(os, e);
    }
    os << ']';
}

}  // namespace

// Copies the name but only refers to the text, which must outlive the field or be copied by
// make_owning first.
Field::Field(tovik::string_view name, tovik::string_view text) : name_(name.data(), name.size()) {
    Vector<tovik::string_view> v;
    v.push_back(text);
    value_ = std::move(v);
}

Field::Field(tovik::string_view name, const std::string& text) : name_(name.data(), name.size()) {
    Vector<std::string> v;
    v.push_back(text);
    value_ = std::move(v);
}

Field::Field(tovik::string_view name, std::string&& text) : name_(name.data(), name.size()) {
    Vector<std::string> v;
    v.push_back(std::move(text));
    value_ = std::move(v);
}

// Goes through std::string, so a text given as a plain pointer is copied and owned. The pointer
// must not be null.
Field::Field(tovik::string_view name, const char* text) : Field(name, std::string(text)) {}

// Takes the structure over by move, so the caller's object should not be relied on afterwards.
Field::Field(tovik::string_view name, Structure&& structure)
    : value_(StructureHolder(std::move(structure))), name_(name.data(), name.size()) {}

Field::Field(tovik::string_view name, ValueType&& value) : value_(std::move(value)), name_(name.data(), name.size()) {}

Field::TypeId Field::get_type_id() const {
    // Without a value the index is the variant's "no position" number, which would read far
    // outside the table.
    if (value_.valueless_by_exception()) tovik::throw_bad_variant_access();
    return type_ids_by_index[value_.index()];
}

Field::StorageClass Field::get_storage_class() const {
    if (value_.valueless_by_exception()) tovik::throw_bad_variant_access();
    const std::size_t index = value_.index();
    // The comparisons work only because all vectors come first, then all spans, then the
    // structure: index 14 is a vector, 15 a span and 28 the structure.
    if (index < first_span_index) return StorageClass::vector;
    if (index < structure_index) return StorageClass::span;
    return StorageClass::structure;
}

bool Field::is_owning() const {
    return tovik::visit(
        [](const auto& alternative) -> bool {
            using A = std::decay_t<decltype(alternative)>;
            // A vector of string views owns the views but not their characters, so it has to be
            // singled out before the general test for vectors. Spans give false, and a structure
            // answers for its nested fields.
            if constexpr (std::is_same_v<A, StructureHolder>) return alternative.is_owning();
            else if constexpr (std::is_same_v<A, Vector<tovik::string_view>>) return false;
            else return is_vector_alternative<A>;
        },
        value_);
}

void Field::make_owning() {
    // The replacement is built while the old alternative is still intact and
    // stored only after the visit.
    ValueType replacement;
    // The visitor reports whether a replacement was built, so fields that already own their data
    // keep their value untouched.
    const bool replace = tovik::visit(
        [&](auto& alternative) -> bool {
            using A = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<A, Vector<tovik::string_view>>) {
                Vector<std::string> owned;
                owned.reserve(alternative.size());
                // Each view becomes a string of its own, so the type changes from string_view to
                // string.
                for (const tovik::string_view& text : alternative) owned.emplace_back(text.data(), text.size());
                replacement = std::move(owned);
                return true;
            } else if constexpr (is_span_alternative<A>) {
                using T = std::remove_const_t<typename A::element_type>;
                replacement = Vector<T>(alternative.begin(), alternative.end());
                return true;
            } else if constexpr (std::is_same_v<A, StructureHolder>) {
                // A nested structure is converted in place and needs no replacement at this level.
                if (!alternative.is_owning()) alternative.get().make_owning();
                return false;
            } else {
                return false;
            }
        },
        value_);
    if (replace) value_ = std::move(replacement);
}

// Counts elements, not bytes or characters: a field with the single text "abc" has size 1. For a
// structure it is the number of its fields.
std::uint32_t Field::size() const {
    return tovik::visit(
        [](const auto& alternative) -> std::uint32_t { return static_cast<std::uint32_t>(alternative.size()); },
        value_);
}

Field& Field::operator=(const Field& other) {
    // The copy is made first and then moved in, so a failing copy leaves this field unchanged.
    if (this != &other) *this = Field(other);
    return *this;
}

Field& Field::operator=(Field&& other) noexcept {
    if (this != &other) {
        // The source may be nested inside this very field, as in f = std::move(f["a"]). Assigning
        // value_ directly would destroy the source before its name is taken, so both parts are
        // first moved to a local.
        Field taken(std::move(other));
        value_ = std::move(taken.value_);
        name_ = std::move(taken.name_);
    }
    return *this;
}

Field& Field::operator[](tovik::string_view name) {
    // Only a structure has named fields. The result is a reference into it, so lookups can be
    // chained through several levels.
    if (auto* h = tovik::get_if<StructureHolder>(&value_)) return h->get()[name];
    throw Error(tovik::cat("[]-lookup by index is not supported for fields of type ", get_type_name(get_type_id())));
}

const Field& Field::operator[](tovik::string_view name) const {
    if (const auto* h = tovik::get_if<StructureHolder>(&value_)) return h->get()[name];
    throw Error(tovik::cat("[]-lookup by index is not supported for fields of type ", get_type_name(get_type_id())));
}

Field& Field::operator[](unsigned int index) {
    // The index selects a nested field by position and goes through at(). It does not select an
    // element of a vector or span, for which the call throws.
    if (auto* h = tovik::get_if<StructureHolder>(&value_)) return h->get().at(index);
    throw Error(tovik::cat("[]-lookup by index is not supported for fields of type ", get_type_name(get_type_id())));
}

const Field& Field::operator[](unsigned int index) const {
    if (const auto* h = tovik::get_if<StructureHolder>(&value_)) return h->get().at(index);
    throw Error(tovik::cat("[]-lookup by index is not supported for fields of type ", get_type_name(get_type_id())));
}

// The cast accepts any byte, so the lookup does the checking. A type gets through here as soon as
// it has a text in get_type_name.
Field::TypeId Field::to_type_id(unsigned char b) {
    const auto type = static_cast<TypeId>(b);
    get_type_name(type);  // throws for a byte without a type
    return type;
}

void Field::throw_element_type_mismatch(TypeId requested) const {
    throw Error(tovik::cat("Field type mismatch: ", get_type_name(requested), " requested, but type is ",
                           get_type_name(get_type_id())));
}

// Names the storage class too, because the element types may agree while the storage differs:
// "vector<int32> requested, but type is span<int32>".
void Field::throw_field_type_mismatch_for_vector(TypeId requested) const {
    throw Error(tovik::cat({"Field type mismatch: vector<", get_type_name(requested), "> requested, but type is ",
                            get_storage_class_name(get_storage_class()), "<", get_type_name(get_type_id()), ">"}));
}

void Field::throw_index_error(unsigned int index) const {
    throw Error(tovik::cat("Element index ", index, " is out of range (field has ", size(), " elements)"));
}

void Field::throw_if_valueless_else_mismatch(TypeId requested) const {
    // A field without a value has no actual type to put in the message, so it is reported as a bad
    // variant access.
    if (value_.valueless_by_exception()) tovik::throw_bad_variant_access();
    throw_element_type_mismatch(requested);
}

bool operator==(const Field& a, const Field& b) {
    if (a.name_ != b.name_) return false;
    const bool a_valueless = a.value_.valueless_by_exception();
    const bool b_valueless = b.value_.valueless_by_exception();
    // Two fields without a value are equal if their names are, and one without a value never
    // equals one that has it. This comes before the visit, which would throw for such a field.
    if (a_valueless || b_valueless) return a_valueless && b_valueless;
    // Storage counts as part of the value: a span and a vector with the same numbers are unequal,
    // so a viewing field differs from its owning copy.
    if (a.value_.index() != b.value_.index()) return false;
    return tovik::visit(
        [&](const auto& x) -> bool {
            using A = std::decay_t<decltype(x)>;
            // The pointer cannot be null, since both variants were found to hold the same
            // alternative.
            const A& y = *tovik::get_if<A>(&b.value_);
            if constexpr (std::is_same_v<A, StructureHolder>) {
                return x == y;
            } else {
                // Equal lengths must be established first, because elements_equal reads the same
                // number of elements from both sides.
                if (x.size() != y.size()) return false;
                return elements_equal(x.data(), y.data(), x.size());
            }
        },
        a.value_);
}

std::ostream& operator<<(std::ostream& os, const Field& field) {
    // A field x holding the int 5 is written as "x" (int32): 5, with the name in quotes.
    os << '"' << field.get_name() << "\" (" << get_type_name(field.get_type_id()) << "): ";
    tovik::visit(
        [&](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<A, StructureHolder>) {
                // Nested fields are written by this operator, one after another.
                if (alternative.size() == 1) {
                    // A structure with one field is written without brackets, just as a single
                    // element is. The nested field still shows its own name and type.
                    os << *alternative.begin();
                    return;
                }
                os << '[';
                bool first = true;
                for (const Field& f : alternative) {
                    if (!first) os << ", ";
                    first = false;
                    os << f;
                }
                os << ']';
            } else {
                // The range and its count come from the same alternative, which write_elements
                // needs to pick the form for a single element.
                write_elements(os, alternative, alternative.size());
            }
        },
        field.get_value());
    return os;
}

std::string to_string(const Field& field) {
    // A new stream has default format settings, so the text does not depend on the state of any
    // other stream.
    std::ostringstream os;
    os << field;
    return os.str();
}

std::string to_string(Field::TypeId type) { return get_type_name(type); }

std::string to_string(Field::StorageClass storage_class) { return get_storage_class_name(storage_class); }

}  // namespace varim

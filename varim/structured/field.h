// A named, typed value of a Structure: an array of elements of one type, or
// a nested structure. A Field either owns its elements (Field::Vector) or
// views memory that belongs to somebody else (Field::Span, a vector of
// string views), so that large arrays can be put into a structure and
// serialised without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>

#include "tovik/small_vector.h"
#include "tovik/span.h"
#include "tovik/string_utils.h"
#include "tovik/string_view.h"
#include "tovik/type_name.h"
#include "tovik/variant.h"
#include "varim/values/eq_errors.h"
#include "varim/values/timestamp.h"

namespace varim {

class Field;
class Structure;

// Whether the fields a caller gets view the source memory (no) or own
// copies of it (yes).
enum class Owning { no = 0, yes = 1 };

// Empty tag that selects an overload by the type it names.
template <typename T>
struct Type {};

// Owns one Structure on the heap, so that a Field can hold a nested
// structure although a Structure is itself made of Fields. Copies are deep.
class StructureHolder {
public:
    StructureHolder();
    StructureHolder(std::initializer_list<Field> fields);
    StructureHolder(const Field* first, const Field* last);
    explicit StructureHolder(const Structure& structure);
    explicit StructureHolder(Structure&& structure);
    StructureHolder(const StructureHolder& other);
    StructureHolder(StructureHolder&& other) noexcept : structure_(other.structure_) { other.structure_ = nullptr; }
    StructureHolder& operator=(const StructureHolder& other);
    StructureHolder& operator=(StructureHolder&& other) noexcept;
    ~StructureHolder();

    Structure& get() noexcept { return *structure_; }
    const Structure& get() const noexcept { return *structure_; }

    tovik::span<const Field> as_span() const noexcept;
    Field* begin() noexcept;
    Field* end() noexcept;
    const Field* begin() const noexcept;
    const Field* end() const noexcept;
    std::uint32_t size() const noexcept;
    bool is_owning() const;

private:
    Structure* structure_;  // null only after being moved from
};

bool operator==(const StructureHolder& a, const StructureHolder& b);
inline bool operator!=(const StructureHolder& a, const StructureHolder& b) { return !(a == b); }

namespace detail {

template <typename T, typename... Ts>
inline constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

// The 13 element types of fixed size, which exist both as owning vectors
// and as spans.
template <typename T>
inline constexpr bool is_fixed_size_element =
    is_one_of<T, bool, signed char, unsigned char, short, unsigned short, int, unsigned int, long long,
              unsigned long long, float, double, EventId, Timestamp>;

// Element types of the owning vectors: the fixed-size ones and texts.
template <typename T>
inline constexpr bool is_vector_element = is_fixed_size_element<T> || is_one_of<T, std::string, tovik::string_view>;

}  // namespace detail

class Field {
public:
    // Element type identifiers; 1 to 15 are also the type bytes of the binary
    // format. 128 exists only in memory (written as 14).
    enum class TypeId : std::uint8_t {
        boolean = 1,
        int8 = 2,
        uint8 = 3,
        int16 = 4,
        uint16 = 5,
        int32 = 6,
        uint32 = 7,
        int64 = 8,
        uint64 = 9,
        float32 = 10,
        float64 = 11,
        timestamp = 12,
        event_id = 13,
        string = 14,
        field = 15,
        string_view = 128,
    };

    enum class StorageClass : std::uint8_t { vector = 0, span = 1, structure = 2 };

    // As many elements as fit into 24 bytes live inline, at least one.
    template <typename T>
    static constexpr std::size_t inline_elements = sizeof(T) >= 24 ? 1 : 24 / sizeof(T);

    // An owning array of elements.
    template <typename T>
    class Vector : public tovik::SmallVector<T, inline_elements<T>> {
        using Base = tovik::SmallVector<T, inline_elements<T>>;

    public:
        using SizeType = std::uint32_t;
        using Base::Base;
        Vector() noexcept = default;
    };

    // A view of elements owned by someone else; copying it copies the view.
    template <typename T>
    class Span {
    public:
        using element_type = const T;
        using size_type = std::uint64_t;

        constexpr Span() noexcept = default;
        constexpr Span(const T* data, std::uint64_t size) noexcept : data_(data), size_(size) {}
        constexpr Span(tovik::span<const T> s) noexcept : data_(s.data()), size_(s.size()) {}

        constexpr const T* data() const noexcept { return data_; }
        constexpr std::uint64_t size() const noexcept { return size_; }
        constexpr bool empty() const noexcept { return size_ == 0; }
        constexpr const T* begin() const noexcept { return data_; }
        constexpr const T* end() const noexcept { return data_ + size_; }
        constexpr const T& operator[](std::uint64_t i) const noexcept { return data_[i]; }

    private:
        const T* data_ = nullptr;
        std::uint64_t size_ = 0;
    };

    // The 29 alternatives; their order fixes the variant index.
    using ValueType = tovik::variant<
        Vector<bool>, Vector<signed char>, Vector<unsigned char>, Vector<short>, Vector<unsigned short>,
        Vector<int>, Vector<unsigned int>, Vector<long long>, Vector<unsigned long long>, Vector<float>,
        Vector<double>, Vector<EventId>, Vector<Timestamp>, Vector<std::string>, Vector<tovik::string_view>,
        Span<bool>, Span<signed char>, Span<unsigned char>, Span<short>, Span<unsigned short>, Span<int>,
        Span<unsigned int>, Span<long long>, Span<unsigned long long>, Span<float>, Span<double>, Span<EventId>,
        Span<Timestamp>, StructureHolder>;

    // The TypeId of an element type (Field stands for a nested structure).
    template <typename T>
    static constexpr TypeId type_id_of() noexcept;

    // One element.
    template <typename T>
        requires detail::is_fixed_size_element<T>
    Field(tovik::string_view name, T value) : value_(make_single(value)), name_(name.data(), name.size()) {}

    template <typename T>
        requires detail::is_vector_element<T>
    Field(tovik::string_view name, Vector<T>&& v) : value_(std::move(v)), name_(name.data(), name.size()) {}

    template <typename T>
        requires detail::is_fixed_size_element<T>
    Field(tovik::string_view name, Span<T>&& s) : value_(std::move(s)), name_(name.data(), name.size()) {}

    // One text, viewed (the caller's text must outlive the field).
    Field(tovik::string_view name, tovik::string_view text);
    // One text, copied.
    Field(tovik::string_view name, const std::string& text);
    Field(tovik::string_view name, std::string&& text);
    // A string literal or character pointer gives a text field holding a copy,
    // never a boolean (which the pointer would otherwise convert to).
    Field(tovik::string_view name, const char* text);

    Field(tovik::string_view name, Structure&& structure);
    Field(tovik::string_view name, ValueType&& value);

    Field(const Field&) = default;
    Field(Field&&) noexcept = default;
    // Both assignments take the other field whole before this one lets go
    // of its value: the other may be a field of this one's structure.
    Field& operator=(const Field& other);
    Field& operator=(Field&& other) noexcept;
    ~Field() = default;

    const std::string& get_name() const noexcept { return name_; }
    const ValueType& get_value() const noexcept { return value_; }
    void set_name(tovik::string_view name) { name_.assign(name.data(), name.size()); }

    TypeId get_type_id() const;
    StorageClass get_storage_class() const;
    bool is_owning() const;
    // Replaces every viewing part by an owning copy.
    void make_owning();
    std::uint32_t size() const;

    // Lookup in a nested structure.
    Field& operator[](tovik::string_view name);
    const Field& operator[](tovik::string_view name) const;
    Field& operator[](unsigned int index);
    const Field& operator[](unsigned int index) const;

    // b as a TypeId, after checking that it names a type.
    static TypeId to_type_id(unsigned char b);

    [[noreturn]] void throw_element_type_mismatch(TypeId requested) const;
    [[noreturn]] void throw_field_type_mismatch_for_vector(TypeId requested) const;
    [[noreturn]] void throw_index_error(unsigned int index) const;

    // Typed element access; no conversion between element types.
    template <typename T>
    tovik::span<const T> span() const;
    template <typename T>
    const T& front() const;
    template <typename T>
    Vector<T>& vector();
    // Text element `index` as std::string (a copy) or tovik::string_view.
    template <typename R>
    R as(unsigned int index) const;

    friend bool operator==(const Field& a, const Field& b);

private:
    template <typename T>
    static Vector<T> make_single(T value) {
        Vector<T> v;
        v.push_back(value);
        return v;
    }

    [[noreturn]] void throw_if_valueless_else_mismatch(TypeId requested) const;

    ValueType value_;
    std::string name_;
};

std::ostream& operator<<(std::ostream& os, const Field& field);
std::string to_string(const Field& field);
std::string to_string(Field::TypeId type);
std::string to_string(Field::StorageClass storage_class);

template <typename T>
constexpr Field::TypeId Field::type_id_of() noexcept {
    if constexpr (std::is_same_v<T, bool>) return TypeId::boolean;
    else if constexpr (std::is_same_v<T, signed char>) return TypeId::int8;
    else if constexpr (std::is_same_v<T, unsigned char>) return TypeId::uint8;
    else if constexpr (std::is_same_v<T, short>) return TypeId::int16;
    else if constexpr (std::is_same_v<T, unsigned short>) return TypeId::uint16;
    else if constexpr (std::is_same_v<T, int>) return TypeId::int32;
    else if constexpr (std::is_same_v<T, unsigned int>) return TypeId::uint32;
    else if constexpr (std::is_same_v<T, long long>) return TypeId::int64;
    else if constexpr (std::is_same_v<T, unsigned long long>) return TypeId::uint64;
    else if constexpr (std::is_same_v<T, float>) return TypeId::float32;
    else if constexpr (std::is_same_v<T, double>) return TypeId::float64;
    else if constexpr (std::is_same_v<T, Timestamp>) return TypeId::timestamp;
    else if constexpr (std::is_same_v<T, EventId>) return TypeId::event_id;
    else if constexpr (std::is_same_v<T, std::string>) return TypeId::string;
    else if constexpr (std::is_same_v<T, tovik::string_view>) return TypeId::string_view;
    else if constexpr (std::is_same_v<T, Field>) return TypeId::field;
    else static_assert(sizeof(T) == 0, "not a Field element type");
}

template <typename T>
tovik::span<const T> Field::span() const {
    if constexpr (std::is_same_v<T, Field>) {
        if (const auto* h = tovik::get_if<StructureHolder>(&value_)) return h->as_span();
    } else {
        static_assert(detail::is_vector_element<T>, "not a Field element type");
        if (const auto* v = tovik::get_if<Vector<T>>(&value_)) return tovik::span<const T>(v->data(), v->size());
        if constexpr (detail::is_fixed_size_element<T>) {
            if (const auto* s = tovik::get_if<Span<T>>(&value_))
                return tovik::span<const T>(s->data(), static_cast<std::size_t>(s->size()));
        }
    }
    throw_if_valueless_else_mismatch(type_id_of<T>());
}

template <typename T>
const T& Field::front() const {
    // The count comes first: an empty field of another type reports the index.
    if (size() == 0) throw_index_error(0);
    return span<T>()[0];
}

template <typename T>
Field::Vector<T>& Field::vector() {
    static_assert(detail::is_vector_element<T>, "not a Field vector element type");
    if (auto* v = tovik::get_if<Vector<T>>(&value_)) return *v;
    if (value_.valueless_by_exception()) tovik::throw_bad_variant_access();
    throw_field_type_mismatch_for_vector(type_id_of<T>());
}

namespace detail {

inline std::string convert_to_impl(const std::string& s, Type<std::string>) { return s; }
inline tovik::string_view convert_to_impl(const std::string& s, Type<tovik::string_view>) {
    return tovik::string_view(s.data(), s.size());
}
inline std::string convert_to_impl(tovik::string_view s, Type<std::string>) { return std::string(s.data(), s.size()); }
inline tovik::string_view convert_to_impl(tovik::string_view s, Type<tovik::string_view>) { return s; }

// Only texts convert; numbers, time stamps and nested fields are refused.
template <typename T>
[[noreturn]] std::string convert_to_impl(const T&, Type<std::string>) {
    throw Error(tovik::cat("Cannot convert type ", tovik::type_name<T>(), " to string"));
}
template <typename T>
[[noreturn]] tovik::string_view convert_to_impl(const T&, Type<tovik::string_view>) {
    throw Error(tovik::cat("Cannot convert type ", tovik::type_name<T>(), " to string view"));
}

template <typename A>
struct element_of;
template <typename T>
struct element_of<Field::Vector<T>> {
    using type = T;
};
template <typename T>
struct element_of<Field::Span<T>> {
    using type = T;
};
template <>
struct element_of<StructureHolder> {
    using type = Field;
};

}  // namespace detail

template <typename R>
R Field::as(unsigned int index) const {
    static_assert(std::is_same_v<R, std::string> || std::is_same_v<R, tovik::string_view>,
                  "Field::as converts to std::string or tovik::string_view");
    return tovik::visit(
        [&](const auto& alternative) -> R {
            using E = typename detail::element_of<std::decay_t<decltype(alternative)>>::type;
            const tovik::span<const E> elements = span<E>();
            if (index >= elements.size()) throw_index_error(index);
            return detail::convert_to_impl(elements[index], Type<R>{});
        },
        value_);
}

}  // namespace varim

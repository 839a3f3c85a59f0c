// An ordered list of named Fields: the self-describing value that the
// message-queue protocol carries. Names need not be unique; lookup by name
// finds the first match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <utility>

#include "tovik/small_vector.h"
#include "tovik/string_view.h"
#include "varim/structured/field.h"

namespace varim {

class Structure : public tovik::SmallVector<Field, 8> {
    using Base = tovik::SmallVector<Field, 8>;

public:
    // Guards the structures that the library builds; the binary reader has
    // its own, lower limits.
    static constexpr std::uint32_t max_fields = 100000;

    Structure() noexcept = default;
    Structure(std::initializer_list<Field> fields);
    Structure(const Structure&) = default;
    Structure(Structure&&) noexcept = default;
    Structure& operator=(const Structure&) = default;
    Structure& operator=(Structure&&) noexcept = default;
    ~Structure() = default;

    using Base::operator[];

    Field& at(unsigned int i);
    const Field& at(unsigned int i) const;

    // The first field with exactly this name.
    Field& operator[](tovik::string_view name);
    const Field& operator[](tovik::string_view name) const;

    void push_back(const Field& field);
    void push_back(Field&& field);
    Field* insert(const Field* pos, const Field& field);
    Field* insert(const Field* pos, Field&& field);

    template <typename... Args>
    Field& emplace_back(Args&&... args) {
        throw_if_max_size_exceeded(std::size_t{size()} + 1);
        return Base::emplace_back(std::forward<Args>(args)...);
    }

    void reserve(unsigned int n);

    // Throws when a structure of n fields would pass the limit.
    void throw_if_max_size_exceeded(std::size_t n) const;

    bool is_owning() const;
    void make_owning();
};

std::ostream& operator<<(std::ostream& os, const Structure& structure);
std::string to_string(const Structure& structure);

}  // namespace varim

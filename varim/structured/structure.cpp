/*
 * Implements a field list with a size limit and a holder that owns one such list on the heap. The
 * insert, append and reserve functions compare the new count with the limit before they reach the
 * base vector, so a refusal leaves the list as it was. Lookup goes by checked index or by a linear
 * scan for a name. The holder's range and copy constructors fill a temporary structure through
 * these same checked calls and take its pointer only at the end. Its accessors then read through
 * that pointer, which must not be null.
 */
#include "varim/structured/structure.h"

#include <memory>
#include <ostream>
#include <sstream>

namespace varim {

// ---- Structure ----------------------------------------------------------

Structure::Structure(std::initializer_list<Field> fields) {
    throw_if_max_size_exceeded(fields.size());
    Base::assign(fields.begin(), fields.end());
}

Field& Structure::at(unsigned int i) {
    if (i >= size()) throw Error(tovik::cat("Index out of range: ", i, " >= ", size()));
    return data()[i];
}

const Field& Structure::at(unsigned int i) const {
    if (i >= size()) throw Error(tovik::cat("Index out of range: ", i, " >= ", size()));
    return data()[i];
}

Field& Structure::operator[](tovik::string_view name) {
    for (Field& f : *this)
        if (tovik::string_view(f.get_name()) == name) return f;
    throw Error(tovik::cat("Field \"", name, "\" not found"));
}

const Field& Structure::operator[](tovik::string_view name) const {
    for (const Field& f : *this)
        if (tovik::string_view(f.get_name()) == name) return f;
    throw Error(tovik::cat("Field \"", name, "\" not found"));
}

void Structure::push_back(const Field& field) {
    // Widening before the addition makes the sum in std::size_t, the type the check takes, and not
    // in unsigned int.
    throw_if_max_size_exceeded(std::size_t{size()} + 1);
    Base::push_back(field);
}

void Structure::push_back(Field&& field) {
    throw_if_max_size_exceeded(std::size_t{size()} + 1);
    Base::push_back(std::move(field));
}

Field* Structure::insert(const Field* pos, const Field& field) {
    throw_if_max_size_exceeded(std::size_t{size()} + 1);
    return Base::insert(pos, field);
}

Field* Structure::insert(const Field* pos, Field&& field) {
    throw_if_max_size_exceeded(std::size_t{size()} + 1);
    return Base::insert(pos, std::move(field));
}

void Structure::reserve(unsigned int n) {
    throw_if_max_size_exceeded(n);
    Base::reserve(n);
}

void Structure::throw_if_max_size_exceeded(std::size_t n) const {
    // A count equal to the limit passes: 100000 fields are accepted and 100001 throw.
    if (n > max_fields) throw Error(tovik::cat("A structure cannot hold more than ", max_fields, " fields"));
}

// A structure without fields counts as owning, since the loop finds no field to object to.
bool Structure::is_owning() const {
    for (const Field& f : *this)
        if (!f.is_owning()) return false;
    return true;
}

void Structure::make_owning() {
    for (Field& f : *this) f.make_owning();
}

std::ostream& operator<<(std::ostream& os, const Structure& structure) {
    os << '{';
    bool first = true;
    for (const Field& f : structure) {
        os << (first ? "\n  " : ",\n  ") << f;
        first = false;
    }
    os << "\n}";
    return os;
}

std::string to_string(const Structure& structure) {
    std::ostringstream os;
    os << structure;
    return os.str();
}

// ---- StructureHolder ----------------------------------------------------

StructureHolder::StructureHolder() : structure_(new Structure()) {}

StructureHolder::StructureHolder(std::initializer_list<Field> fields) : structure_(new Structure(fields)) {}

// The unique_ptr frees a half-filled structure if a copy throws, as the destructor does not run
// for a holder whose constructor fails.
StructureHolder::StructureHolder(const Field* first, const Field* last) {
    auto structure = std::make_unique<Structure>();
    // The distance is cut to one more than the limit before the cast: a count of 2^32 + 5 would
    // otherwise shrink to 5 and pass, while 100001 still makes reserve throw before a field is
    // copied.
    structure->reserve(static_cast<unsigned int>(
        std::min<std::size_t>(static_cast<std::size_t>(last - first), Structure::max_fields + std::size_t{1})));
    for (const Field* f = first; f != last; ++f) structure->push_back(*f);
    structure_ = structure.release();
}

StructureHolder::StructureHolder(const Structure& structure) {
    auto copy = std::make_unique<Structure>();
    copy->reserve(structure.size());
    for (const Field& f : structure) copy->push_back(f);
    structure_ = copy.release();
}

StructureHolder::StructureHolder(Structure&& structure) : structure_(new Structure(std::move(structure))) {}

StructureHolder::StructureHolder(const StructureHolder& other) : StructureHolder(other.get()) {}

StructureHolder& StructureHolder::operator=(const StructureHolder& other) {
    // Copy first, so that a failed copy leaves this holder as it was and a
    // self-assignment copies from intact fields.
    StructureHolder copy(other);
    // The old structure leaves with the local copy, whose destructor frees it.
    std::swap(structure_, copy.structure_);
    return *this;
}

StructureHolder& StructureHolder::operator=(StructureHolder&& other) noexcept {
    if (this == &other) return *this;
    // Take over first, then free: the other holder may live inside the
    // structure this one lets go of.
    Structure* const previous = structure_;
    structure_ = other.structure_;
    // A moved-from holder keeps a null pointer. It can be destroyed or assigned to, but its
    // accessors would dereference null.
    other.structure_ = nullptr;
    delete previous;
    return *this;
}

StructureHolder::~StructureHolder() { delete structure_; }

tovik::span<const Field> StructureHolder::as_span() const noexcept {
    return tovik::span<const Field>(structure_->data(), structure_->size());
}

Field* StructureHolder::begin() noexcept { return structure_->begin(); }
Field* StructureHolder::end() noexcept { return structure_->end(); }
const Field* StructureHolder::begin() const noexcept { return structure_->begin(); }
const Field* StructureHolder::end() const noexcept { return structure_->end(); }
std::uint32_t StructureHolder::size() const noexcept { return structure_->size(); }
bool StructureHolder::is_owning() const { return structure_->is_owning(); }

bool operator==(const StructureHolder& a, const StructureHolder& b) {
    const Structure& x = a.get();
    const Structure& y = b.get();
    // Order counts, and equal sizes keep the index valid for both sides.
    if (x.size() != y.size()) return false;
    for (std::uint32_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
    return true;
}

}  // namespace varim

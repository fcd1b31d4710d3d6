/*
 * Keeps an ordered list of owned fields laid end to end in one flat vector. add_field accepts a
 * field only if its index equals the current size, so indices are contiguous and _size is their
 * total. Reads and writes go through each field's index and size slice. Arithmetic with vectors or
 * other states is delegated to each field's displace, so each field applies its own rule. Unknown
 * names throw DetailedError with did_you_mean suggestions.
 */
#include "ukf/State.hpp"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "ukf/DetailedError.hpp"

namespace ukf
{

State::State() : _size(0) {}

State::State(const State& other) = default;

State& State::operator=(const State& other) = default;

// The source's size is zeroed so that a moved-from state reports itself as empty.
State::State(State&& other) noexcept
  : _fields(std::move(other._fields)), _size(std::exchange(other._size, 0))
{
}

State& State::operator=(State&& other) noexcept
{
  // Without this guard, a self-move would zero its own size through std::exchange.
  if (this != &other) {
    _fields = std::move(other._fields);
    _size = std::exchange(other._size, 0);
  }
  return *this;
}

State::~State() = default;

// Returns null for an unknown name; the field() overloads throw instead.
const IField* State::find_field(const std::string& name) const { return _fields.find(name); }

void State::throw_field_not_found(const std::string& name) const
{
  throw DetailedError("Field not found: " + name, did_you_mean(name, _fields.names()));
}

const IField& State::field(const std::string& name) const
{
  const IField* f = find_field(name);
  if (f == nullptr) {
    throw_field_not_found(name);
  }
  return *f;
}

const IField& State::field(const std::string& name, std::size_t& hint) const
{
  // The position call gets the caller's hint and signals absence with size(); the hint is replaced
  // only on success, because a failure throws first.
  const std::size_t at = _fields.position(name, hint);
  if (at == _fields.size()) {
    throw_field_not_found(name);
  }
  hint = at;
  return *_fields[at];
}

const IField& State::field(std::size_t i) const
{
  if (i >= _fields.size()) {
    throw std::out_of_range("State::field: position " + std::to_string(i) +
                            " is past the last field (the state has " +
                            std::to_string(_fields.size()) + " fields)");
  }
  return *_fields[i];
}

IField& State::field(std::size_t i)
{
  // The cast only removes the const that the static_cast added on this line, since this overload
  // runs on a non-const State.
  return const_cast<IField&>(static_cast<const State&>(*this).field(i));
}

VectorX State::operator[](const std::string& name) const { return field(name).get_vector(); }

VectorX State::operator[](std::size_t i) const { return field(i).get_vector(); }

VectorX State::get_vector() const
{
  VectorX v;
  get_vector_into(v);
  return v;
}

void State::get_vector_into(VectorX& out) const
{
  // Sized to _size, then each field writes its own slice at its own index.
  out.setZero(static_cast<Eigen::Index>(_size));
  for (const auto& f : _fields) {
    f->read_into(out.segment(static_cast<Eigen::Index>(f->get_index()),
                             static_cast<Eigen::Index>(f->get_size())));
  }
}

// Throws when length is less than index + size. For example, a field at index 3 of size 3 needs at
// least 6 entries.
void State::check_slice(const IField& f, Eigen::Index length, const char* what) const
{
  const std::size_t end = f.get_index() + f.get_size();
  if (static_cast<std::size_t>(length) < end) {
    throw std::invalid_argument(std::string(what) + " has " + config::entries(length) +
                                ", field \"" + f.get_name() + "\" needs entries " +
                                std::to_string(f.get_index()) + " to " + std::to_string(end) +
                                " (exclusive)");
  }
}

void State::add_field(std::unique_ptr<IField> field)
{
  if (!field) {
    throw std::invalid_argument("State::add_field: no field");
  }
  if (field->get_index() != _size) {
    throw std::invalid_argument("State::add_field: field \"" + field->get_name() +
                                "\" starts at index " + std::to_string(field->get_index()) +
                                ", the state ends at " + std::to_string(_size));
  }
  _size += field->get_size();
  _fields.push_back(std::move(field));
}

void State::set_vector(const VectorX& state)
{
  // Every field is checked before any is written, so a short vector throws without changing the
  // state. Entries past the last field are ignored.
  for (const auto& f : _fields) {
    check_slice(*f, state.size(), "set_vector's argument");
  }
  for (auto& f : _fields) {
    f->set_vector(state.segment(static_cast<Eigen::Index>(f->get_index()),
                                static_cast<Eigen::Index>(f->get_size())));
  }
}

void State::set_zero()
{
  for (auto& f : _fields) {
    f->set_zero();
  }
}

void State::save_mean(std::vector<State>& states, VectorX& weights)
{
  for (auto& f : _fields) {
    f->save_mean(states, weights);
  }
}

// Each field is displaced by its own slice of other, at the field's index.
void State::displace(const Eigen::Ref<const VectorX>& other, bool inverse)
{
  // Every field ends within size(), so one comparison covers them all; the loop only finds the
  // field to name.
  if (static_cast<std::size_t>(other.size()) < _size) {
    for (const auto& f : _fields) {
      check_slice(*f, other.size(), "the displacement");
    }
  }
  for (auto& f : _fields) {
    f->displace(other.segment(static_cast<Eigen::Index>(f->get_index()),
                              static_cast<Eigen::Index>(f->get_size())),
                inverse);
  }
}

State& State::operator+=(const VectorX& other)
{
  displace(other, false);
  return *this;
}

State& State::operator-=(const VectorX& other)
{
  displace(other, true);
  return *this;
}

State State::operator+(const VectorX& other) const
{
  State result(*this);
  result += other;
  return result;
}

State State::operator-(const VectorX& other) const
{
  State result(*this);
  result -= other;
  return result;
}

void State::apply_state(const State& other, bool inverse)
{
  // Pairs fields by position; other needs at least as many fields, and the sizes of paired fields
  // are not compared.
  if (other._fields.size() < _fields.size()) {
    throw std::invalid_argument("state arithmetic: the right operand has " +
                                std::to_string(other._fields.size()) + " fields, the left " +
                                std::to_string(_fields.size()));
  }
  // One scratch buffer, grown only to the largest field so far, carries each of other's fields
  // into the matching field's displace.
  VectorX scratch;
  for (std::size_t i = 0; i < _fields.size(); ++i) {
    const IField& theirs = *other._fields[i];
    const auto n = static_cast<Eigen::Index>(theirs.get_size());
    if (scratch.size() < n) {
      scratch.resize(n);
    }
    theirs.read_into(scratch.head(n));
    _fields[i]->displace(scratch.head(n), inverse);
  }
}

State& State::operator+=(const State& other)
{
  apply_state(other, false);
  return *this;
}

State& State::operator-=(const State& other)
{
  apply_state(other, true);
  return *this;
}

// Each binary operator copies this state and applies the compound form to the copy, leaving both
// operands unchanged.
State State::operator+(State& other)
{
  State result(*this);
  result += other;
  return result;
}

State State::operator-(State& other)
{
  State result(*this);
  result -= other;
  return result;
}

void State::print(std::ostream& os) const
{
  os << "State of size " << _size << '\n';
  for (const auto& f : _fields) {
    os << "  " << f->get_name() << " [" << f->get_index() << ", " << f->get_size()
       << "]: " << f->get_vector().transpose() << '\n';
  }
}

void State::print() const { print(std::cout); }

// The result is rhs displaced by lhs, with each field using its own addition rule.
State operator+(VectorX lhs, State& rhs)
{
  State result(rhs);
  result += lhs;
  return result;
}

// A copy of rhs takes lhs's values, then rhs is subtracted field by field, so each field's own
// difference is formed.
State operator-(const VectorX& lhs, State& rhs)
{
  State result(rhs);
  result.set_vector(lhs);
  result -= rhs;
  return result;
}

}  // namespace ukf

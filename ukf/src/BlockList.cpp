/*
 * Holds an ordered list of owned, polymorphic items (the state's fields or the measurement's
 * sensors) and finds them by name. Copies are deep: each item is cloned through its own clone().
 * Copy assignment first tries to overwrite the existing items in place with assign_from when both
 * lists have the same length. Moves hand over the vector and leave the source empty, and the two
 * explicit instantiations at the end are the ones compiled here.
 */
#include "ukf/BlockList.hpp"

#include <utility>

#include "ukf/fields/iField.hpp"
#include "ukf/sensors/iSensor.hpp"

namespace ukf::detail
{

template <class Item>
BlockList<Item>::BlockList() = default;

template <class Item>
BlockList<Item>::BlockList(const BlockList& other)
{
  _items.reserve(other._items.size());
  for (const Ptr& item : other._items) {
    _items.push_back(item->clone());
  }
}

template <class Item>
BlockList<Item>& BlockList<Item>::operator=(const BlockList& other)
{
  if (this == &other) {
    return *this;
  }
  // Reuse needs equal lengths and every assign_from to return true; the loop stops at the first
  // false, after which even the items already assigned are replaced by clones.
  bool reused = _items.size() == other._items.size();
  for (std::size_t i = 0; reused && i < _items.size(); ++i) {
    reused = _items[i]->assign_from(*other._items[i]);
  }
  if (!reused) {
    // Cloned aside first: a clone that throws leaves this list as it was.
    std::vector<Ptr> copies;
    copies.reserve(other._items.size());
    for (const Ptr& item : other._items) {
      copies.push_back(item->clone());
    }
    _items = std::move(copies);
  }
  return *this;
}

template <class Item>
BlockList<Item>::BlockList(BlockList&& other) noexcept : _items(std::move(other._items))
{
  // Clearing makes the moved-from list reliably empty, rather than leaving it in the vector's
  // unspecified moved-from state.
  other._items.clear();
}

template <class Item>
BlockList<Item>& BlockList<Item>::operator=(BlockList&& other) noexcept
{
  if (this != &other) {
    _items = std::move(other._items);
    other._items.clear();
  }
  return *this;
}

template <class Item>
BlockList<Item>::~BlockList() = default;

template <class Item>
void BlockList<Item>::push_back(Ptr item)
{
  _items.push_back(std::move(item));
}

template <class Item>
Item* BlockList<Item>::find(const std::string& name) const
{
  for (const Ptr& item : _items) {
    if (item->has_name(name)) {
      return item.get();
    }
  }
  return nullptr;
}

template <class Item>
std::size_t BlockList<Item>::position(const std::string& name, std::size_t hint) const
{
  // The hint is tried first so a caller who remembers the last position skips the scan; a miss
  // falls back to the first match from the front, and no match returns size(). Example: hint 2,
  // where item 2 has the name, returns 2 at once.
  if (hint < _items.size() && _items[hint]->has_name(name)) {
    return hint;
  }
  for (std::size_t i = 0; i < _items.size(); ++i) {
    if (_items[i]->has_name(name)) {
      return i;
    }
  }
  return _items.size();
}

template <class Item>
std::vector<std::string> BlockList<Item>::names() const
{
  std::vector<std::string> out;
  out.reserve(_items.size());
  for (const Ptr& item : _items) {
    out.push_back(item->get_name());
  }
  return out;
}

template class BlockList<IField>;
template class BlockList<ISensor>;

}  // namespace ukf::detail

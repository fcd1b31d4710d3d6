#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ukf::detail
{

/// The ordered, owned blocks of a container: a State's fields, a Measurement's sensors. Copies are
/// deep, through each item's clone(); a copy over a list of the same structure keeps the existing
/// objects (each item's assign_from()), so that copying one sigma point over another allocates
/// nothing. A list moved from is empty. Made for IField and ISensor only.
template <class Item>
class BlockList
{
public:
  using Ptr = std::unique_ptr<Item>;

  BlockList();
  BlockList(const BlockList& other);
  BlockList& operator=(const BlockList& other);
  BlockList(BlockList&& other) noexcept;
  BlockList& operator=(BlockList&& other) noexcept;
  ~BlockList();

  std::size_t size() const { return _items.size(); }
  /// The item at position i, unchecked.
  const Ptr& operator[](std::size_t i) const { return _items[i]; }
  typename std::vector<Ptr>::const_iterator begin() const { return _items.begin(); }
  typename std::vector<Ptr>::const_iterator end() const { return _items.end(); }
  void push_back(Ptr item);
  /// The first item named `name`, or null.
  Item* find(const std::string& name) const;
  /// The position of the first item named `name`, trying `hint` first; size() when there is none.
  std::size_t position(const std::string& name, std::size_t hint) const;
  /// The items' names, in order: what a "not found" error suggests from.
  std::vector<std::string> names() const;

private:
  std::vector<Ptr> _items;
};

}  // namespace ukf::detail

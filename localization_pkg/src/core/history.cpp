/*
 * Keeps fused messages in stamp order, each with the state before it, so that a late message can
 * be put back at its stamp. Entries live in _entries and are reached only through _order, which
 * holds their indices oldest first. Each entry names its input and a slot in that input's message
 * vector in _messages. erase, trim, forget_before and clear only push indices and slots onto free
 * lists, and insert takes from those lists first, so the storage vectors never shrink.
 * position_for gives the position that insert expects.
 */
#include "history.hpp"

#include <algorithm>
#include <cmath>

#include "time_ordering.hpp"

namespace localisation
{

// A negative length is clamped to 0, which leaves enabled() false. Seconds are rounded to
// nanoseconds, so 2.5 becomes 2500000000. There is one message vector and one free-slot list per
// input.
History::History(double length, std::size_t inputs)
  : _length_ns(static_cast<int64_t>(std::llround(std::max(0.0, length) * 1e9))),
    _messages(inputs),
    _free_slots(inputs)
{
}

std::size_t History::position_for(int64_t key)
{
  if (_order.empty()) {
    return npos;
  }
  const Moment& first = (*this)[0].before;
  // The Moment of the oldest entry is the earliest state the history can go back to. A key before
  // its stamp cannot be replayed.
  if (first.has_last_time && key < stamp_key(first.last_stamp)) {
    return npos;
  }
  // upper_bound places the key after equal keys, so equal stamps stay in fusion order. With keys
  // 10, 20, 20, 30, a key of 20 gives position 3.
  const auto at = std::upper_bound(_order.begin(), _order.end(), key,
                                   [this](int64_t k, std::size_t e) { return k < _entries[e].key; });
  return static_cast<std::size_t>(at - _order.begin());
}

History::Entry& History::insert(std::size_t position, std::size_t input, const Message& message,
                                int64_t key)
{
  std::size_t e;
  if (_free_entries.empty()) {
    e = _entries.size();
    _entries.emplace_back();
  } else {
    e = _free_entries.back();
    _free_entries.pop_back();
  }
  Entry& entry = _entries[e];
  entry.key = key;
  entry.input = input;
  std::vector<Message>& messages = _messages[input];
  std::vector<std::size_t>& free = _free_slots[input];
  if (free.empty()) {
    entry.slot = messages.size();
    messages.push_back(message);
  } else {
    entry.slot = free.back();
    free.pop_back();
    messages[entry.slot] = message;  // of the input's type: its storage is reused
  }
  // Position must be at most size(). Only _order shifts; the entry stays at index e.
  _order.insert(_order.begin() + static_cast<std::ptrdiff_t>(position), e);
  return entry;
}

void History::erase(std::size_t position)
{
  const std::size_t e = _order[position];
  // The entry's Moment and message stay in storage until insert reuses them.
  _free_slots[_entries[e].input].push_back(_entries[e].slot);
  _free_entries.push_back(e);
  _order.erase(_order.begin() + static_cast<std::ptrdiff_t>(position));
}

void History::trim()
{
  if (_order.empty()) {
    return;
  }
  const int64_t newest = (*this)[_order.size() - 1].key;
  std::size_t drop = 0;
  // Dropping stops at the first entry that is both within the length and inside the cap. The
  // comparison is strict: with 2 s of length and the newest at 10 s, an entry at exactly 8 s is
  // kept. With 5003 entries, at least 3 are dropped.
  while (drop < _order.size() &&
         ((*this)[drop].key < newest - _length_ns || _order.size() - drop > kMaxEntries)) {
    ++drop;
  }
  forget_before(drop);
}

void History::forget_before(std::size_t drop)
{
  for (std::size_t k = 0; k < drop; ++k) {
    const std::size_t e = _order[k];
    _free_slots[_entries[e].input].push_back(_entries[e].slot);
    _free_entries.push_back(e);
  }
  _order.erase(_order.begin(), _order.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Storage and free lists keep their capacity.
void History::clear() { forget_before(_order.size()); }

}  // namespace localisation

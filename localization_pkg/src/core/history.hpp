// The fused messages of the last "history_length" seconds, each with what the core was before it,
// so that a message arriving late is fused at its stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "builtin_interfaces/msg/time.hpp"
#include "gnss.hpp"
#include "input_state.hpp"
#include "ukf/Filter.hpp"

namespace localisation
{

/// What the core goes back to before a message: the filter's checkpoint, the latest update's time,
/// and, for estimates published again, the ticks of "publish_rate" and the odom track.
struct Moment
{
  ukf::Filter::Checkpoint filter;
  bool has_last_time = false;
  double last_time = 0.0;
  builtin_interfaces::msg::Time last_stamp;
  bool ticking = false;
  int64_t next_tick = 0;
  OdomTrack odom;
};

/// Fused messages in stamp order (equal stamps in the order they were fused), each with the Moment
/// before it, for `length` seconds behind the newest and at most kMaxEntries of them. Entries and
/// messages are reused, so that once the history has been as long as it gets, keeping it
/// allocates nothing.
class History
{
public:
  static constexpr std::size_t kMaxEntries = 5000;
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  struct Entry
  {
    int64_t key = 0;  // the stamp in nanoseconds
    std::size_t input = 0;
    std::size_t slot = 0;  // of its message among its input's
    Moment before;
  };

  History(double length, std::size_t inputs);

  bool enabled() const { return _length_ns > 0; }
  std::size_t size() const { return _order.size(); }
  Entry& operator[](std::size_t k) { return _entries[_order[k]]; }
  const Message& message(const Entry& entry) const { return _messages[entry.input][entry.slot]; }
  /// Where a message stamped `key` goes: after every entry stamped at or before it; npos when the
  /// history does not reach back to it (empty, or `key` before the first entry's Moment).
  std::size_t position_for(int64_t key);
  /// Adds a copy of `message` of input `input`, stamped `key`, at `position` (size(): the newest);
  /// its Moment is the caller's to write.
  Entry& insert(std::size_t position, std::size_t input, const Message& message, int64_t key);
  void erase(std::size_t position);
  /// Forgets the entries before `position`.
  void forget_before(std::size_t position);
  /// Forgets the entries more than the history's length behind the newest, and the oldest beyond
  /// kMaxEntries.
  void trim();
  void clear();

private:
  int64_t _length_ns;
  std::vector<Entry> _entries;
  std::vector<std::size_t> _free_entries;
  std::vector<std::size_t> _order;  // positions in _entries, oldest first
  std::vector<std::vector<Message>> _messages;  // per input, one message of its type per slot
  std::vector<std::vector<std::size_t>> _free_slots;
};

}  // namespace localisation

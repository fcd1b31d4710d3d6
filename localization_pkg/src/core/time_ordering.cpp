/*
 * Buffers messages in a multimap keyed by their stamp in whole nanoseconds. Each message is handed
 * to the fuse callback, oldest first, once it falls the delay behind the newest stamp seen, or
 * sooner when the queue passes kMaxHeld. Map nodes taken out of the queue go to a spare list and
 * are refilled by later holds, so a queue of steady length reuses its allocations.
 */
#include "time_ordering.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zendrafell_localisation/conversions.hpp"

namespace localisation
{

int64_t stamp_key(const builtin_interfaces::msg::Time& stamp)
{
  // Widened before the multiply, so a large sec does not overflow; e.g. sec 2, nanosec 500 gives
  // 2000000500.
  return static_cast<int64_t>(stamp.sec) * 1000000000 + static_cast<int64_t>(stamp.nanosec);
}

// At the 4e9 s clamp the delay is 4e18 ns, which still fits in int64_t.
TimeOrdering::TimeOrdering(double delay, double max_jump, std::function<void(HeldMessage&)> fuse)
  // Beyond a century every stamp a message can carry is within the delay.
  : _delay_ns(static_cast<int64_t>(std::llround(std::min(delay, 4e9) * 1e9))),
    _max_jump(max_jump),
    _fuse(std::move(fuse))
{
}

void TimeOrdering::hold(HeldMessage&& held)
{
  const builtin_interfaces::msg::Time& stamp = stamp_of(held.message);
  const int64_t key = stamp_key(stamp);
  const double t = get_seconds_from_stamp(stamp);
  // The jump is measured both ways, so a stamp far behind the newest also flushes the queue and
  // becomes the new newest.
  if (_has_newest && std::abs(t - get_seconds_from_stamp(_newest)) > _max_jump) {
    flush();
    _newest = stamp;
  } else if (!_has_newest || key > stamp_key(_newest)) {
    _newest = stamp;
  }
  _has_newest = true;
  if (_spare.empty()) {
    _held.emplace(key, std::move(held));
  } else {
    auto node = std::move(_spare.back());
    _spare.pop_back();
    // Inserting a node handle puts it after existing equal keys, as emplace does, so arrival order
    // among equal stamps is kept.
    node.key() = key;
    node.mapped() = std::move(held);
    _held.insert(std::move(node));
  }
  // In whole nanoseconds, so that a stamp exactly the delay behind the newest is released.
  const int64_t release_at = stamp_key(_newest) - _delay_ns;
  // The size cap releases messages that are not yet due; e.g. the 2001st held message forces the
  // oldest out at once.
  while (!_held.empty() && (_held.begin()->first <= release_at || _held.size() > kMaxHeld)) {
    fuse_oldest();
  }
}

void TimeOrdering::flush()
{
  while (!_held.empty()) {
    fuse_oldest();
  }
}

void TimeOrdering::discard()
{
  while (!_held.empty()) {
    release(_held.extract(_held.begin()));
  }
  _has_newest = false;
}

void TimeOrdering::fuse_oldest()
{
  auto oldest = _held.extract(_held.begin());
  _fuse(oldest.mapped());
  // Released only after fusing, so the callback works on the node's own message.
  release(std::move(oldest));
}

void TimeOrdering::release(std::multimap<int64_t, HeldMessage>::node_type node)
{
  // Surplus nodes beyond kMaxHeld are destroyed here instead of kept.
  if (_spare.size() < kMaxHeld) {
    _spare.push_back(std::move(node));
  }
}

}  // namespace localisation

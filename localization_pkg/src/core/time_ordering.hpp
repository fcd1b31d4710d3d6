// Messages held by "fusion_delay" and fused in stamp order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "input_state.hpp"

namespace localisation
{

/// Holds messages for a delay after the newest stamp seen, then hands them to `fuse` oldest first;
/// equal stamps keep their order of arrival. A jump of the stamps beyond `max_jump` seconds ends
/// the held timeline: what was held is fused first. At most kMaxHeld are held, whatever the
/// stamps. Released nodes are kept for reuse, so that holding allocates nothing once the queue
/// has been as long as it gets.
class TimeOrdering
{
public:
  static constexpr std::size_t kMaxHeld = 2000;

  TimeOrdering(double delay, double max_jump, std::function<void(HeldMessage&)> fuse);

  void hold(HeldMessage&& held);
  /// Fuses every held message now, in stamp order.
  void flush();
  /// Forgets every held message without fusing it.
  void discard();
  std::size_t size() const { return _held.size(); }

private:
  void fuse_oldest();
  void release(std::multimap<int64_t, HeldMessage>::node_type node);

  int64_t _delay_ns;
  double _max_jump;
  std::function<void(HeldMessage&)> _fuse;
  std::multimap<int64_t, HeldMessage> _held;
  std::vector<std::multimap<int64_t, HeldMessage>::node_type> _spare;
  bool _has_newest = false;
  builtin_interfaces::msg::Time _newest;
};

/// A stamp in whole nanoseconds.
int64_t stamp_key(const builtin_interfaces::msg::Time& stamp);

}  // namespace localisation

// The node's core: everything the node decides, without rclcpp. It takes each input's messages
// and a pose or a reset, runs the filter, and hands what is to be published to its Outputs. The
// node is a shell of subscriptions, publishers, parameters and diagnostics around it; the offline
// tools drive it in-process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "builtin_interfaces/msg/time.hpp"
#include "geometry_msgs/msg/pose_with_covariance_stamped.hpp"
#include "input_state.hpp"
#include "inputs.hpp"
#include "log.hpp"
#include "outputs.hpp"
#include "settings.hpp"
#include "tf2/buffer_core.h"
#include "ukf/Filter.hpp"

namespace localisation
{

class EstimateFrame;
class History;
struct Moment;
class MapFrame;
class SelfChecks;
class StatePublisher;
class TimeOrdering;

class Core
{
public:
  /// Loads the configuration at settings.config_path into `filter` and checks it against the
  /// inputs (throws naming what cannot be used). `filter` and `measurement` are the node's, worked
  /// on by reference; `transforms`, `outputs` and `log` must outlive the core.
  Core(Settings settings, std::vector<InputSpec> inputs, ukf::Filter& filter,
       ukf::Measurement& measurement, const tf2::BufferCore& transforms, Outputs& outputs,
       Log& log);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  /// A message of the input at position `input`: checked, moved into the node's frames, and fused
  /// at once or held by "fusion_delay". Whatever goes wrong drops this message only, logged and
  /// counted.
  void on_message(std::size_t input, Message&& message);
  /// Fuses every held message now, in stamp order (for the end of a recording).
  void flush_held();
  /// Restarts the filter from its configuration, discarding what is held, and publishes that
  /// estimate at the latest update's stamp (when there was an update). Returns what "reset" says.
  std::string reset();
  /// Sets the pose (see ZendrafellLocalisationNode::set_pose); returns why it was refused, or an
  /// empty string.
  std::string set_pose(const geometry_msgs::msg::PoseWithCovarianceStamped& msg);
  /// The geographic services, with a GNSS input once the map's datum and heading are known: a
  /// point of latitude, longitude (degrees) and altitude (m) into the map frame, and back. Each
  /// returns why it cannot answer (no GNSS input, what the map waits for, a value out of range),
  /// or an empty string.
  std::string from_ll(const Eigen::Vector3d& geographic, Eigen::Vector3d& map) const;
  std::string to_ll(const Eigen::Vector3d& map, Eigen::Vector3d& geographic) const;
  /// Puts the map's datum at `geographic` and restarts the filter from its configuration, as
  /// reset() does; returns why it was refused, or an empty string, and in `done` what was done.
  std::string set_datum(const Eigen::Vector3d& geographic, std::string& done);
  /// Publishes the filter's estimate stamped `stamp`.
  void publish_state(const builtin_interfaces::msg::Time& stamp);

  /// The position of the first input of `kind`, or the number of inputs.
  std::size_t first_of(const InputKind& kind) const;
  const Settings& settings() const { return _settings; }
  const std::vector<std::unique_ptr<InputState>>& inputs() const { return _inputs; }
  const FilterCounts& counts() const { return _counts; }
  const SelfChecks& checks() const { return *_checks; }
  /// The map frame, with a GNSS input; else null.
  const MapFrame* map() const;
  MapFrame* map();
  const ukf::Filter& filter() const { return _ukf; }
  std::size_t held() const;
  /// Called after each update of a message (late ones at their stamp, not those fused again), with
  /// the filter at that message's posterior: for tools that record every update.
  void on_update(std::function<void(std::size_t input, const Message& message)> hook)
  {
    _on_update = std::move(hook);
  }
  /// Has the filter keep, from now on and after any restart, what a smoother recording its
  /// updates needs (ukf::Filter::keep_cross_covariance).
  void keep_cross_covariance()
  {
    _keep_cross = true;
    _ukf.keep_cross_covariance(true);
  }

private:
  void load_configuration();
  void check_configuration();
  void set_up_checks();
  void fuse(HeldMessage& held);
  /// How a message reaches update_with(): new and in order, new and stamped before the latest
  /// update (fused at its stamp), or from the history, fused again after a late one.
  enum class Pass { live, late, again };
  /// Fills the measurement from `message` of input `input`, prepares it and updates the filter,
  /// counting, checking and publishing as `pass` asks; keeps it in the history (a live one as the
  /// newest, a late one at `position`; an `again` one is the entry at `position`), which moves
  /// back when the frame forgets the entries before it. False when the message went into
  /// aligning the frame instead (an `again` one then leaves the history).
  bool update_with(std::size_t input, const Message& message, Pass pass, std::size_t& position);
  /// A message stamped before the latest update: fused at its stamp from the history, and every
  /// later message fused again; dropped as late when the history does not reach back to it.
  void fuse_late(HeldMessage& held, double t);
  void save_moment(Moment& moment) const;
  void go_back(const Moment& moment);
  void check_message(std::size_t index, const Message& message, double t);
  void drop(InputState& input, double stamp, const std::string& reason);
  bool count_drop(InputState& input, std::size_t& count, Clock::time_point& warned);
  void drop_late(InputState& input, double stamp);
  void drop_untransformable(InputState& input, double stamp, const std::string& reason);
  void count_gated(InputState& input, double stamp);
  /// Whether a robust sensor of `input` fused the last update's reading with its noise inflated;
  /// counts it.
  bool reweighted(InputState& input);
  /// A GNSS fix whose frame has no transform: it takes the input's lever arm (none without one)
  /// and the input warns once; false for any other message, which is then dropped.
  bool place_antenna(InputState& input, Message& message, const std::string& reason);
  void restart_filter();
  void publish_estimate(const ukf::State& state, const ukf::MatrixX& covar,
                        const builtin_interfaces::msg::Time& stamp);
  void publish_ticks_before(double t);
  void publish_tick_at(double t, const builtin_interfaces::msg::Time& stamp);
  std::string apply_pose(const geometry_msgs::msg::PoseWithCovarianceStamped& msg);

  Settings _settings;
  ukf::Filter& _ukf;
  ukf::Measurement& _measurement;
  Log& _log;
  nlohmann::json _config;  // kept to restart the filter exactly as it started
  std::vector<std::unique_ptr<InputState>> _inputs;
  std::unique_ptr<Frames> _frames;
  std::unique_ptr<StatePublisher> _publisher;
  std::unique_ptr<TimeOrdering> _ordering;
  std::unique_ptr<History> _history;
  std::function<void(std::size_t, const Message&)> _on_update;
  std::unique_ptr<Moment> _moment;  // scratch: the Moment before the update under way
  std::unique_ptr<EstimateFrame> _frame;  // the odom frame, or the map frame with GNSS
  std::unique_ptr<SelfChecks> _checks;
  FilterCounts _counts;
  bool _has_last_time = false;
  bool _keep_cross = false;
  double _last_time = 0.0;
  builtin_interfaces::msg::Time _last_stamp;
  // "publish_rate": the next tick (in periods of the stamps' clock), and a prediction's scratch.
  bool _ticking = false;
  int64_t _next_tick = 0;
  ukf::State _predicted;
  ukf::VectorX _predicted_x;
  ukf::MatrixX _predicted_p;
};

}  // namespace localisation

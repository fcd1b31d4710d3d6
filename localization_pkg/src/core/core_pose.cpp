// The core on its estimate: "reset", and a pose set by hand on "set_pose".
#include <cmath>
#include <cstdio>
#include <string>

#include <Eigen/Cholesky>

#include "core.hpp"
#include "estimate_frame.hpp"
#include "history.hpp"
#include "map_frame.hpp"
#include "state_fields.hpp"
#include "time_ordering.hpp"
#include "zendrafell_localisation/conversions.hpp"

namespace localisation
{

std::string Core::reset()
{
  // Read before restart_filter() so that the publish below depends on whether an update had
  // happened before the restart, not after it.
  const bool had_time = _has_last_time;
  restart_filter();
  // What was held belongs to the estimate that was just discarded.
  _ordering->discard();
  const std::string message = "filter restarted from its configuration " + _settings.config_path;
  _log(Level::info, "Reset: %s", message.c_str());
  if (had_time) {
    publish_state(_last_stamp);
  }
  return message;
}

// The estimate frame reads the message against the current state and calls apply_pose() with the
// pose it settles on; it returns either the frame's own refusal or apply_pose()'s.
std::string Core::set_pose(
  const geometry_msgs::msg::PoseWithCovarianceStamped& msg)
{
  return _frame->set_pose(msg, _ukf.state(),
                          [this](const EstimateFrame::Pose& pose) { return apply_pose(pose); });
}

std::string Core::apply_pose(
  const geometry_msgs::msg::PoseWithCovarianceStamped& msg)
{
  const auto& p = msg.pose.pose.position;
  const auto& o = msg.pose.pose.orientation;
  const Eigen::Vector3d position(p.x, p.y, p.z);
  const Eigen::Quaterniond rotation(o.w, o.x, o.y, o.z);
  if (!position.allFinite()) {
    return "pose.pose.position is not finite";
  }
  const double norm = rotation.norm();
  // The quaternion must be finite and within 0.01 of unit norm: a norm of 1.005 passes, and one of
  // 1.02 is refused with its norm in the text.
  if (!std::isfinite(norm) || !(std::abs(norm - 1.0) < 0.01)) {
    return "pose.pose.orientation is not a unit quaternion (norm " + std::to_string(norm) + ")";
  }
  Eigen::Matrix<double, 6, 6> given =
    Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>(msg.pose.covariance.data());
  if (!given.allFinite()) {
    return "pose.covariance has an entry that is not finite";
  }
  // An entry of zero variance is one the message does not know (RViz sends z, roll and pitch so):
  // it keeps the filter's variance. The rest must be a covariance.
  const ukf::State& state = _ukf.state();
  const Eigen::Index at[2] = {static_cast<Eigen::Index>(state.field(kPosition3D).get_index()),
                              static_cast<Eigen::Index>(state.field(kOrientation3D).get_index())};
  // Maps the message's 6 pose entries to state positions: entries 0 to 2 go to Position3D and 3 to
  // 5 go to Orientation3D. For example, i = 4 gives at[1] + 1, the orientation field's second
  // entry.
  const auto index = [&at](Eigen::Index i) { return at[i / 3] + i % 3; };
  const ukf::MatrixX& covar = _ukf.covar();
  for (Eigen::Index i = 0; i < 6; ++i) {
    if (given(i, i) < 0.0) {
      return "pose.covariance has a negative variance at (" + std::to_string(i) + ", " +
             std::to_string(i) + ")";
    }
    // A zero variance is accepted only with an all-zero row and column; it then takes the filter's
    // current variance, so the block below can still pass the Cholesky test.
    if (given(i, i) == 0.0) {
      if (given.row(i).cwiseAbs().maxCoeff() > 0.0 || given.col(i).cwiseAbs().maxCoeff() > 0.0) {
        return "pose.covariance has a zero variance at (" + std::to_string(i) + ", " +
               std::to_string(i) + ") with a cross term that is not zero";
      }
      given(i, i) = covar(index(i), index(i));
    }
  }
  // Symmetry is judged relative to the largest magnitude, so scale does not decide it; LLT failing
  // means the block is not positive definite.
  const double scale = given.cwiseAbs().maxCoeff();
  if ((given - given.transpose()).cwiseAbs().maxCoeff() > 1e-9 * scale ||
      Eigen::LLT<Eigen::Matrix<double, 6, 6>>(given).info() != Eigen::Success) {
    return "pose.covariance is not a symmetric positive-definite matrix";
  }
  ukf::VectorX mean = state.get_vector();
  ukf::MatrixX next = covar;
  // The state holds orientation as the Euler angles of the quaternion, in the order the
  // Orientation3D field indexes them.
  const Eigen::Vector3d euler = euler_from_quaternion(rotation);
  // Clearing these rows and columns drops every correlation between the new pose and the rest of
  // the state; the others keep their means and covariance.
  for (Eigen::Index i = 0; i < 6; ++i) {
    mean(index(i)) = i < 3 ? position(i) : euler(i - 3);
    next.row(index(i)).setZero();
    next.col(index(i)).setZero();
  }
  for (Eigen::Index r = 0; r < 6; ++r) {
    for (Eigen::Index c = 0; c < 6; ++c) {
      // Averaging with the transpose removes the small asymmetry the tolerance above let through.
      next(index(r), index(c)) = 0.5 * (given(r, c) + given(c, r));
    }
  }
  // The history is cleared only after set_estimate succeeds; if it throws, its text is returned
  // and nothing is logged or published.
  try {
    _ukf.set_estimate(mean, next);
    _history->clear();  // messages before the pose are not to be fused again over it
  } catch (const std::exception& e) {
    return e.what();
  }
  _log(Level::info, "Pose set to (%g, %g, %g), yaw %g rad", position.x(), position.y(),
       position.z(), euler.z());
  // Published at the latest update's stamp when there is one, else at the message's own stamp.
  publish_state(_has_last_time ? _last_stamp : msg.header.stamp);
  return {};
}

// The geographic services answer only once the map frame is the georeferenced one the node
// publishes: its datum and heading known and the vehicle placed in it.
namespace
{

// An empty string from waiting() means the map frame can answer; any text is the reason it cannot.
std::string not_georeferenced(const MapFrame* map)
{
  if (map == nullptr) {
    return "the node has no GNSS input, so no map frame";
  }
  return map->waiting();
}

}  // namespace

std::string Core::from_ll(const Eigen::Vector3d& geographic, Eigen::Vector3d& point) const
{
  const std::string why = not_georeferenced(map());
  if (!why.empty()) {
    return why;
  }
  try {
    // check_geographic throws on a latitude, longitude or altitude out of range; its text becomes
    // the reply.
    check_geographic(geographic(0), geographic(1), geographic(2), "the point");
  } catch (const std::exception& e) {
    return e.what();
  }
  point = map()->georeference().to_map(geographic(0), geographic(1), geographic(2));
  return {};
}

std::string Core::to_ll(const Eigen::Vector3d& point, Eigen::Vector3d& geographic) const
{
  const std::string why = not_georeferenced(map());
  if (!why.empty()) {
    return why;
  }
  if (!point.allFinite()) {
    return "the map point is not finite";
  }
  geographic = map()->georeference().to_geographic(point);
  return {};
}

std::string Core::set_datum(const Eigen::Vector3d& geographic, std::string& done)
{
  // Only a missing map frame refuses here: a datum can be set while the map still waits for one.
  MapFrame* frame = map();
  if (frame == nullptr) {
    return not_georeferenced(frame);
  }
  try {
    frame->set_datum(geographic(0), geographic(1), geographic(2), _last_stamp);
  } catch (const std::exception& e) {
    return e.what();
  }
  // snprintf truncates at 96 characters rather than writing past the buffer.
  char datum[96];
  std::snprintf(datum, sizeof(datum), "datum set to %.9f, %.9f, %.3f m", geographic(0),
                geographic(1), geographic(2));
  _log(Level::info, "Set datum: %s", datum);
  // reset() discards the held messages and republishes at the last stamp, so the filter starts
  // over under the new datum.
  done = std::string(datum) + "; " + reset();
  return {};
}

}  // namespace localisation

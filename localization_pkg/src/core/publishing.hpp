// The estimate as nav_msgs/Odometry on "odometry/filtered" and, with "publish_tf", as the
// transform odom_frame -> base_link_frame.
#pragma once

#include <memory>
#include <string>

#include <Eigen/Core>

#include "builtin_interfaces/msg/time.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "state_fields.hpp"
#include "outputs.hpp"
#include "ukf/Filter.hpp"

namespace localisation
{

/// Fills `out`'s pose with `position` and the Euler angles `euler`, its twist with the state's
/// "Velocity3D" and "AngularVelocity3D", and, `with_covariance`, both covariances from `covar` (the
/// pose's as "Position3D" and "Orientation3D" have it).
void fill_odometry(const ukf::State& state, const ukf::MatrixX& covar,
                   const Eigen::Vector3d& position, const Eigen::Vector3d& euler,
                   bool with_covariance, nav_msgs::msg::Odometry& out);

/// A pose to publish in place of the filter's: position, and roll, pitch and yaw.
struct PublishedPose
{
  Eigen::Vector3d position, euler;
};

class StatePublisher
{
public:
  StatePublisher(Outputs& outputs, std::string odom_frame, std::string base_link_frame,
                 bool publish_covariance, bool publish_tf);

  /// Publishes the filter's estimate stamped `stamp`: the fields "Position3D", "Orientation3D"
  /// (as a quaternion), "Velocity3D" and "AngularVelocity3D", with their covariance when asked;
  /// `pose`, when given, in place of the first two.
  void publish(const ukf::Filter& filter, const builtin_interfaces::msg::Time& stamp,
               const PublishedPose* pose = nullptr);
  /// The same for an estimate of the filter's layout that is not the filter's own (a prediction).
  void publish(const ukf::State& state, const ukf::MatrixX& covar,
               const builtin_interfaces::msg::Time& stamp, const PublishedPose* pose = nullptr);

private:
  std::string _odom_frame, _base_link_frame;
  bool _publish_covariance, _publish_tf;
  Outputs& _outputs;
  // Reused, so that publishing allocates nothing once the frame names are in place.
  nav_msgs::msg::Odometry _odometry;
  geometry_msgs::msg::TransformStamped _transform;
};

}  // namespace localisation

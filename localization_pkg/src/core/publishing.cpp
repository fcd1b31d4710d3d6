/*
 * Turns a UKF estimate into the messages handed to `Outputs`: an odometry message and, with
 * `_publish_tf`, the matching odom-to-base transform. The constructor writes the frame names once
 * into two member messages, and each publish call only overwrites their stamps and values.
 * `publish(filter, …)` forwards the filter's state and covariance to the state overload, which
 * takes the pose from `pose` or the state and lets `fill_odometry` build the message. The
 * transform reuses the message's position and quaternion, and is handed over before the odometry.
 */
#include "publishing.hpp"

#include <array>
#include <utility>

#include <Eigen/Geometry>

#include "zendrafell_localisation/conversions.hpp"

namespace localisation
{

StatePublisher::StatePublisher(Outputs& outputs, std::string odom_frame,
                               std::string base_link_frame, bool publish_covariance,
                               bool publish_tf)
  : _odom_frame(std::move(odom_frame)),
    _base_link_frame(std::move(base_link_frame)),
    _publish_covariance(publish_covariance),
    _publish_tf(publish_tf),
    _outputs(outputs)
{
  // Set only here: publish never touches these ids, so every later message keeps them.
  _odometry.header.frame_id = _odom_frame;
  _odometry.child_frame_id = _base_link_frame;
  _transform.header.frame_id = _odom_frame;
  _transform.child_frame_id = _base_link_frame;
}

void fill_odometry(const ukf::State& state, const ukf::MatrixX& covariance,
                   const Eigen::Vector3d& position, const Eigen::Vector3d& orientation,
                   bool with_covariance, nav_msgs::msg::Odometry& odom)
{
  Eigen::Vector3d velocity, angular;
  state.field(kVelocity3D).read_into(velocity);
  state.field(kAngularVelocity3D).read_into(angular);
  odom.pose.pose.position.x = position(0);
  odom.pose.pose.position.y = position(1);
  odom.pose.pose.position.z = position(2);

  const Eigen::Quaterniond q =
    quaternion_from_euler(orientation(0), orientation(1), orientation(2));
  odom.pose.pose.orientation.x = q.x();
  odom.pose.pose.orientation.y = q.y();
  odom.pose.pose.orientation.z = q.z();
  odom.pose.pose.orientation.w = q.w();

  odom.twist.twist.linear.x = velocity(0);
  odom.twist.twist.linear.y = velocity(1);
  odom.twist.twist.linear.z = velocity(2);
  odom.twist.twist.angular.x = angular(0);
  odom.twist.twist.angular.y = angular(1);
  odom.twist.twist.angular.z = angular(2);

  if (with_covariance) {
    // ROS's 6 x 6 row-major layout: (x, y, z, rotation about x, y, z), cross terms included.
    const auto copy = [&](const std::string& linear, const std::string& angular_field,
                          std::array<double, 36>& out) {
      // Start indices of the linear and angular fields; each block reads three consecutive entries
      // from there. Row r uses block r / 3 and axis r % 3: r = 4, c = 1 gives out[25] =
      // covariance(first[1] + 1, first[0] + 1), rotation about y against y.
      const Eigen::Index first[2] = {
        static_cast<Eigen::Index>(state.field(linear).get_index()),
        static_cast<Eigen::Index>(state.field(angular_field).get_index())};
      for (Eigen::Index r = 0; r < 6; ++r) {
        for (Eigen::Index c = 0; c < 6; ++c) {
          out[static_cast<std::size_t>(6 * r + c)] =
            covariance(first[r / 3] + r % 3, first[c / 3] + c % 3);
        }
      }
    };
    copy(kPosition3D, kOrientation3D, odom.pose.covariance);
    copy(kVelocity3D, kAngularVelocity3D, odom.twist.covariance);
  }
}

void StatePublisher::publish(const ukf::Filter& filter, const builtin_interfaces::msg::Time& stamp,
                             const PublishedPose* pose)
{
  publish(filter.state(), filter.covar(), stamp, pose);
}

void StatePublisher::publish(const ukf::State& state, const ukf::MatrixX& covar,
                             const builtin_interfaces::msg::Time& stamp, const PublishedPose* pose)
{
  nav_msgs::msg::Odometry& odom = _odometry;
  odom.header.stamp = stamp;

  Eigen::Vector3d position, orientation;
  // Only position and orientation are replaced; twist and both covariances still come from
  // `state`.
  if (pose != nullptr) {
    position = pose->position;
    orientation = pose->euler;
  } else {
    state.field(kPosition3D).read_into(position);
    state.field(kOrientation3D).read_into(orientation);
  }
  fill_odometry(state, covar, position, orientation, _publish_covariance, odom);

  if (_publish_tf) {
    geometry_msgs::msg::TransformStamped& transform = _transform;
    transform.header.stamp = stamp;
    transform.transform.translation.x = position(0);
    transform.transform.translation.y = position(1);
    transform.transform.translation.z = position(2);
    // Copied from the message's quaternion, so the transform and odometry carry the identical
    // rotation.
    transform.transform.rotation = odom.pose.pose.orientation;
    _outputs.transform(transform);
  }
  _outputs.filtered(odom);
}

}  // namespace localisation

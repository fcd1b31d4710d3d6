// The node's frames: transforms heard on "/tf" and "/tf_static", and how each kind of message is
// moved into base_link_frame (or odom_frame) with them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "geometry_msgs/msg/vector3.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "tf2/buffer_core.h"

namespace localisation
{

/// A message that cannot be put in the node's frames (no transform, a transform that is not a
/// rigid motion, an IMU in the odometry frame): counted apart from other drops.
class Untransformable : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// The odometry and vehicle frames, and the transforms between the others and them.
class Frames
{
public:
  /// Looks transforms up in `buffer`, which the node fills from "/tf" and "/tf_static" and a tool
  /// from its recording; it must outlive this object.
  Frames(const tf2::BufferCore& buffer, std::string odom, std::string base_link);

  const std::string& odom() const { return _odom; }
  const std::string& base_link() const { return _base_link; }
  /// Whether a message's frame is the vehicle's: empty or base_link_frame.
  bool is_base(const std::string& frame) const { return frame.empty() || frame == _base_link; }
  /// The latest transform from `source` to `target` as a rigid motion; throws Untransformable
  /// saying why there is none.
  Eigen::Isometry3d lookup(const std::string& target, const std::string& source) const;
  const tf2::BufferCore& buffer() const { return _buffer; }

private:
  std::string _odom, _base_link;
  const tf2::BufferCore& _buffer;
};

/// The transform tf2 gave, as a rigid motion; throws std::invalid_argument when it is not one (a
/// non-finite entry or a quaternion off unit length by more than tf2 itself accepts).
Eigen::Isometry3d rigid_motion(const geometry_msgs::msg::TransformStamped& t);

/// An IMU message moved into the base frame; `mount` takes the IMU frame's vectors into the base
/// frame, and its translation is where the IMU sits on the vehicle.
void imu_to_base(sensor_msgs::msg::Imu& m, const Eigen::Isometry3d& mount);

/// A wheel-odometry twist of the frame `mount` describes (its child frame) as the base frame's.
void twist_to_base(nav_msgs::msg::Odometry& m, const Eigen::Isometry3d& mount);

/// A visual-odometry pose of the child frame in the header frame as the pose of the base in the
/// odometry frame.
void pose_to_base(nav_msgs::msg::Odometry& m, const Eigen::Isometry3d& odom_from_header,
                  const Eigen::Isometry3d& child_from_base);

/// The quaternion of a pose, normalised; throws std::invalid_argument when it has no direction.
Eigen::Quaterniond pose_rotation(const geometry_msgs::msg::Quaternion& q);

Eigen::Vector3d vector_of(const geometry_msgs::msg::Vector3& v);
bool finite(const geometry_msgs::msg::Vector3& v);
/// "(x, y, z)", for messages.
std::string text(const geometry_msgs::msg::Vector3& v);

}  // namespace localisation

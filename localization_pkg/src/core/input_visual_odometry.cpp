// "visual_odometry": nav_msgs/Odometry of a camera's odometry, its pose (position, then roll,
// pitch and yaw) into a visual-odometry sensor, with the pose's covariance.
#include "inputs.hpp"
#include "zendrafell_localisation/conversions.hpp"

namespace localisation
{

namespace
{

struct VoReading
{
  Eigen::Matrix<double, 6, 1> pose;
  bool covariance_given = false;
  Eigen::Matrix<double, 6, 6> covariance;
  std::array<bool, 6> measured;  // a variance of -1 marks an entry not measured
};

VoReading read(const nav_msgs::msg::Odometry& msg)
{
  const auto& p = msg.pose.pose.position;
  if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
    throw std::invalid_argument("pose.pose.position is not finite (" + std::to_string(p.x) + ", " +
                                std::to_string(p.y) + ", " + std::to_string(p.z) + ")");
  }
  VoReading r;
  r.pose << p.x, p.y, p.z, euler_from_quaternion(pose_rotation(msg.pose.pose.orientation));
  const Covariance kind =
    read_partial_covariance<6>(msg.pose.covariance, "pose.covariance", r.covariance, r.measured);
  if (kind == Covariance::not_measured) {
    throw std::invalid_argument("pose.covariance starts with -1: the pose is not measured");
  }
  r.covariance_given = kind == Covariance::given;
  return r;
}

}  // namespace

namespace visual_odometry_input
{

// The pose of child_frame_id in header.frame_id, as the pose of base_link_frame in odom_frame.
bool to_base(Message& message, const Frames& frames)
{
  auto& odometry = std::get<nav_msgs::msg::Odometry>(message);
  const std::string& header = odometry.header.frame_id;
  const std::string& child = odometry.child_frame_id;
  const bool header_is_odom = header.empty() || header == frames.odom();
  if (header_is_odom && frames.is_base(child)) {
    return false;
  }
  const Eigen::Isometry3d odom_from_header =
    header_is_odom ? Eigen::Isometry3d::Identity() : frames.lookup(frames.odom(), header);
  const Eigen::Isometry3d child_from_base = frames.is_base(child)
                                              ? Eigen::Isometry3d::Identity()
                                              : frames.lookup(child, frames.base_link());
  pose_to_base(odometry, odom_from_header, child_from_base);
  return true;
}

void fill(const Message& message, const InputSpec& setup, const ukf::State&,
          ukf::Measurement& measurement, InputScratch& scratch)
{
  const VoReading reading = read(std::get<nav_msgs::msg::Odometry>(message));
  scratch.main.data = reading.pose;
  populate(measurement, setup.sensor, scratch.main,
           reading.covariance_given ? Covariance::given : Covariance::configured,
           reading.covariance, setup.policy);
  inputs::leave_out_unmeasured(measurement, setup.sensor, reading.measured);
  inputs::leave_out(measurement, setup.sensor, setup, 0);
}

// A pose that cannot be used is refused on arrival, before it waits to be fused.
void check(const Message& message, const InputSpec&)
{
  read(std::get<nav_msgs::msg::Odometry>(message));
}

}  // namespace visual_odometry_input

}  // namespace localisation

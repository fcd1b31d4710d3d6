#include "frames.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace localisation
{

namespace
{

void assign(geometry_msgs::msg::Vector3& out, const Eigen::Vector3d& v)
{
  out.x = v.x();
  out.y = v.y();
  out.z = v.z();
}

// A covariance block that carries numbers (neither unknown nor marked not measured).
template <std::size_t N>
bool carries_numbers(const std::array<double, N>& a)
{
  return a[0] != -1.0 && std::any_of(a.begin(), a.end(), [](double v) { return v != 0.0; });
}

// An odometry covariance that carries numbers: not all zeros (unknown), and not ROS's "first
// element -1, the rest zeros" (not measured); other entries may be marked -1 one by one.
template <std::size_t N>
bool odometry_numbers(const std::array<double, N>& a)
{
  const bool rest_zero = std::all_of(a.begin() + 1, a.end(), [](double v) { return v == 0.0; });
  return !(rest_zero && (a[0] == 0.0 || a[0] == -1.0));
}

// J A J^T on a row-major N x N array.
template <int N>
void transform_covariance(std::array<double, N * N>& a, const Eigen::Matrix<double, N, N>& j)
{
  Eigen::Map<Eigen::Matrix<double, N, N, Eigen::RowMajor>> m(a.data());
  const Eigen::Matrix<double, N, N> out = j * m * j.transpose();
  m = 0.5 * (out + out.transpose());
}

// The same on an odometry covariance whose diagonal entries of -1 mark entries not measured:
// an entry of the result that draws on one not measured is not measured either.
template <int N>
void transform_partial_covariance(std::array<double, N * N>& a,
                                  const Eigen::Matrix<double, N, N>& j)
{
  std::array<bool, N> unmeasured{};
  bool any = false;
  for (int i = 0; i < N; ++i) {
    unmeasured[static_cast<std::size_t>(i)] = a[static_cast<std::size_t>(i * N + i)] == -1.0;
    any = any || unmeasured[static_cast<std::size_t>(i)];
  }
  if (!any) {
    transform_covariance<N>(a, j);
    return;
  }
  Eigen::Map<Eigen::Matrix<double, N, N, Eigen::RowMajor>> m(a.data());
  for (int i = 0; i < N; ++i) {
    if (unmeasured[static_cast<std::size_t>(i)]) {
      m.row(i).setZero();
      m.col(i).setZero();
    }
  }
  transform_covariance<N>(a, j);
  for (int i = 0; i < N; ++i) {
    for (int k = 0; k < N; ++k) {
      if (unmeasured[static_cast<std::size_t>(k)] && std::abs(j(i, k)) > 1e-9) {
        m.row(i).setZero();
        m.col(i).setZero();
        m(i, i) = -1.0;
        break;
      }
    }
  }
}

Eigen::Matrix3d skew(const Eigen::Vector3d& v)
{
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

}  // namespace

Frames::Frames(const tf2::BufferCore& buffer, std::string odom, std::string base_link)
  : _odom(std::move(odom)), _base_link(std::move(base_link)), _buffer(buffer)
{
}

Eigen::Isometry3d Frames::lookup(const std::string& target, const std::string& source) const
{
  try {
    return rigid_motion(_buffer.lookupTransform(target, source, tf2::TimePointZero));
  } catch (const std::exception& e) {  // tf2::TransformException, or not a rigid motion
    throw Untransformable("no usable transform from \"" + source + "\" to \"" + target +
                          "\": " + e.what());
  }
}

Eigen::Vector3d vector_of(const geometry_msgs::msg::Vector3& v) { return {v.x, v.y, v.z}; }

bool finite(const geometry_msgs::msg::Vector3& v)
{
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

std::string text(const geometry_msgs::msg::Vector3& v)
{
  return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

Eigen::Quaterniond pose_rotation(const geometry_msgs::msg::Quaternion& q)
{
  const Eigen::Quaterniond r(q.w, q.x, q.y, q.z);
  const double norm = r.norm();
  if (!std::isfinite(norm) || !(norm > 1e-9)) {
    throw std::invalid_argument("pose.pose.orientation is not a usable quaternion (norm " +
                                std::to_string(norm) + ")");
  }
  return r.normalized();
}

Eigen::Isometry3d rigid_motion(const geometry_msgs::msg::TransformStamped& t)
{
  const auto& q = t.transform.rotation;
  const Eigen::Quaterniond rotation(q.w, q.x, q.y, q.z);
  const Eigen::Vector3d translation = vector_of(t.transform.translation);
  const double norm = rotation.norm();
  if (!translation.allFinite() || !std::isfinite(norm) || !(std::abs(norm - 1.0) < 0.01)) {
    throw std::invalid_argument("the transform is not a rigid motion (translation " +
                                text(t.transform.translation) + ", quaternion norm " +
                                std::to_string(norm) + ")");
  }
  Eigen::Isometry3d motion = Eigen::Isometry3d::Identity();
  motion.linear() = rotation.normalized().toRotationMatrix();
  motion.translation() = translation;
  return motion;
}

// The accelerometer also feels the centripetal acceleration of its lever arm, w x (w x r), which
// is removed with the measured rate; the tangential part, dw/dt x r, remains.
void imu_to_base(sensor_msgs::msg::Imu& m, const Eigen::Isometry3d& mount)
{
  const Eigen::Matrix3d r = mount.linear();
  const Eigen::Vector3d w = r * vector_of(m.angular_velocity);
  Eigen::Vector3d a = r * vector_of(m.linear_acceleration);
  if (m.angular_velocity_covariance[0] != -1.0) {
    a -= w.cross(w.cross(mount.translation()));
  }
  assign(m.angular_velocity, w);
  assign(m.linear_acceleration, a);
  for (auto* block : {&m.angular_velocity_covariance, &m.linear_acceleration_covariance}) {
    if (carries_numbers(*block)) {
      transform_covariance<3>(*block, r);
    }
  }
  const auto& q = m.orientation;
  const Eigen::Quaterniond imu(q.w, q.x, q.y, q.z);
  if (m.orientation_covariance[0] != -1.0 && std::isfinite(imu.norm()) && imu.norm() > 1e-9) {
    // The IMU frame's orientation in the world, followed back from the base to the IMU.
    const Eigen::Quaterniond base =
      (imu.normalized() * Eigen::Quaterniond(r).conjugate()).normalized();
    m.orientation.x = base.x();
    m.orientation.y = base.y();
    m.orientation.z = base.z();
    m.orientation.w = base.w();
    if (carries_numbers(m.orientation_covariance)) {
      transform_covariance<3>(m.orientation_covariance, r);
    }
  }
}

// At the translation t of the child frame in the base frame: w_b = R w_c, v_b = R v_c + t x w_b.
void twist_to_base(nav_msgs::msg::Odometry& m, const Eigen::Isometry3d& mount)
{
  const Eigen::Matrix3d r = mount.linear();
  const Eigen::Matrix3d lever = skew(mount.translation());
  const Eigen::Vector3d w = r * vector_of(m.twist.twist.angular);
  const Eigen::Vector3d v = r * vector_of(m.twist.twist.linear) + lever * w;
  assign(m.twist.twist.linear, v);
  assign(m.twist.twist.angular, w);
  if (odometry_numbers(m.twist.covariance)) {
    Eigen::Matrix<double, 6, 6> j = Eigen::Matrix<double, 6, 6>::Zero();
    j.topLeftCorner<3, 3>() = r;
    j.topRightCorner<3, 3>() = lever * r;
    j.bottomRightCorner<3, 3>() = r;
    transform_partial_covariance<6>(m.twist.covariance, j);
  }
}

// T_ob = T_oh T_hc T_cb. The covariance follows to first order: a rotation of the child by d (in
// the header frame) moves the base by d x (R_hc t_cb).
void pose_to_base(nav_msgs::msg::Odometry& m, const Eigen::Isometry3d& odom_from_header,
                  const Eigen::Isometry3d& child_from_base)
{
  const auto& p = m.pose.pose.position;
  Eigen::Isometry3d header_from_child = Eigen::Isometry3d::Identity();
  header_from_child.linear() = pose_rotation(m.pose.pose.orientation).toRotationMatrix();
  header_from_child.translation() = Eigen::Vector3d(p.x, p.y, p.z);
  const Eigen::Isometry3d odom_from_base = odom_from_header * header_from_child * child_from_base;
  m.pose.pose.position.x = odom_from_base.translation().x();
  m.pose.pose.position.y = odom_from_base.translation().y();
  m.pose.pose.position.z = odom_from_base.translation().z();
  const Eigen::Quaterniond q(odom_from_base.linear());
  m.pose.pose.orientation.x = q.x();
  m.pose.pose.orientation.y = q.y();
  m.pose.pose.orientation.z = q.z();
  m.pose.pose.orientation.w = q.w();
  if (odometry_numbers(m.pose.covariance)) {
    const Eigen::Matrix3d r = odom_from_header.linear();
    const Eigen::Vector3d arm = header_from_child.linear() * child_from_base.translation();
    Eigen::Matrix<double, 6, 6> j = Eigen::Matrix<double, 6, 6>::Zero();
    j.topLeftCorner<3, 3>() = r;
    j.topRightCorner<3, 3>() = -r * skew(arm);
    j.bottomRightCorner<3, 3>() = r;
    transform_partial_covariance<6>(m.pose.covariance, j);
  }
}

}  // namespace localisation

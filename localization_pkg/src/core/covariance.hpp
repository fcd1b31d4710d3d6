// A message's covariance as ROS defines it, and the noise a reading takes from it under the
// node's policy ("message_covariance").
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "ukf/Measurement.hpp"

namespace localisation
{

/// How a message's covariance is used: as ROS defines it, not at all, or never below the
/// configured noise.
enum class CovariancePolicy { use, ignore, floor };

/// What a message's covariance block says, in ROS's conventions: all zeros means unknown (use the
/// configured noise), a first element of -1 means not measured.
enum class Covariance { configured, given, not_measured };

/// Reads a row-major N x N covariance block into `out`; throws std::invalid_argument naming
/// `field` when it is neither unknown, nor not measured, nor a finite symmetric positive-definite
/// matrix.
template <std::size_t N>
Covariance read_covariance(const std::array<double, N * N>& a, const char* field,
                           Eigen::Matrix<double, N, N>& out)
{
  if (a[0] == -1.0) {
    return Covariance::not_measured;
  }
  if (std::all_of(a.begin(), a.end(), [](double v) { return v == 0.0; })) {
    return Covariance::configured;
  }
  for (std::size_t r = 0; r < N; ++r) {
    for (std::size_t c = 0; c < N; ++c) {
      out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = a[r * N + c];
    }
  }
  const bool symmetric = out.allFinite() && (out - out.transpose()).cwiseAbs().maxCoeff() <=
                                              1e-9 * out.cwiseAbs().maxCoeff();
  if (!symmetric || Eigen::LLT<Eigen::Matrix<double, N, N>>(out).info() != Eigen::Success) {
    throw std::invalid_argument(std::string(field) +
                                " is neither all zeros (unknown), nor -1 first (not measured), nor "
                                "a finite symmetric positive-definite matrix");
  }
  return Covariance::given;
}

/// An odometry covariance block (row-major N x N) whose diagonal entries of -1 mark entries not
/// measured, each with no cross terms; `measured` says which are. All of them marked, or ROS's
/// form of "first element -1, the rest zeros", is Covariance::not_measured. The measured entries'
/// block is read as read_covariance() reads a block (all zeros: unknown); in `out` the entries not
/// measured carry a variance of 1 and no cross terms, so that `out` stays a covariance.
template <std::size_t N>
Covariance read_partial_covariance(const std::array<double, N * N>& a, const char* field,
                                   Eigen::Matrix<double, N, N>& out, std::array<bool, N>& measured)
{
  bool none = true, rest_zero = true;
  for (std::size_t i = 0; i < N; ++i) {
    measured[i] = a[i * N + i] != -1.0;
    none = none && !measured[i];
  }
  for (std::size_t k = 1; k < N * N; ++k) {
    rest_zero = rest_zero && a[k] == 0.0;
  }
  if (none || (!measured[0] && rest_zero)) {
    measured.fill(false);
    return Covariance::not_measured;
  }
  std::array<double, N* N> b = a;
  for (std::size_t i = 0; i < N; ++i) {
    if (measured[i]) {
      continue;
    }
    for (std::size_t j = 0; j < N; ++j) {
      if (j != i && (a[i * N + j] != 0.0 || a[j * N + i] != 0.0)) {
        throw std::invalid_argument(std::string(field) + ": entry " + std::to_string(i) +
                                    " is marked not measured (-1) but has cross terms");
      }
    }
    b[i * N + i] = 0.0;
  }
  if (std::all_of(b.begin(), b.end(), [](double v) { return v == 0.0; })) {
    return Covariance::configured;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!measured[i]) {
      b[i * N + i] = 1.0;
    }
  }
  return read_covariance<N>(b, field, out);
}

/// The least covariance that is neither below `configured` nor below `given`, in the order of
/// positive semi-definite matrices, along the directions in which `given` differs from
/// `configured`.
Eigen::MatrixXd floor_covariance(const Eigen::MatrixXd& given, const Eigen::MatrixXd& configured);

/// The noise a message's covariance block gives under `policy`, into `out`: `configured` when the
/// message leaves it unknown. A block marked not measured is handled by the caller. Only the floor
/// allocates (it decomposes the two covariances).
template <typename Given, typename Configured>
void block_noise(Covariance kind, const Given& given, const Configured& configured,
                 CovariancePolicy policy, Eigen::Ref<Eigen::MatrixXd> out)
{
  if (kind != Covariance::given || policy == CovariancePolicy::ignore) {
    out = configured;
  } else if (policy == CovariancePolicy::floor) {
    out = floor_covariance(given, configured);
  } else {
    out = given;
  }
}

/// Resizes only when the shape changes, so that scratch space is sized once.
inline void shape(Eigen::MatrixXd& m, Eigen::Index n)
{
  if (m.rows() != n || m.cols() != n) {
    m.resize(n, n);
  }
}

/// A sensor's reading and noise, sized once and reused for every message.
struct SensorScratch
{
  ukf::VectorX data;
  ukf::MatrixX configured, noise;
};

/// Fills `sensor` with `scratch.data` and, when the message gives a covariance the policy takes,
/// the noise it gives; else with the configured noise, as a message without a covariance.
template <typename Given>
void populate(ukf::Measurement& measurement, const std::string& sensor, SensorScratch& scratch,
              Covariance kind, const Given& given, CovariancePolicy policy)
{
  if (kind == Covariance::given && policy != CovariancePolicy::ignore) {
    const ukf::ISensor& target = measurement.get_sensor(sensor);
    shape(scratch.configured, target.get_size());
    shape(scratch.noise, target.get_size());
    target.read_noise_into(scratch.configured);
    block_noise(kind, given, scratch.configured, policy, scratch.noise);
    measurement.sensor_populate(sensor, scratch.data, scratch.noise);
  } else {
    measurement.sensor_populate(sensor, scratch.data);
  }
}

}  // namespace localisation

// The replay's record of each update: extra states, innovations and consistency.
#include "drive_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive_common.hpp"
#include "ukf/helpers.hpp"

namespace localisation_replay::detail
{

namespace
{

// The fields of the vehicle's pose and motion; every other state field is an extra state.
bool vehicle_field(const std::string& name)
{
  // The match is exact and case-sensitive against these five names, so any other field becomes an
  // extra state with its own columns.
  for (const char* f :
       {"Position3D", "Orientation3D", "Velocity3D", "AngularVelocity3D", "Acceleration3D"}) {
    if (name == f) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The extra states' columns: a field's name, with _x, _y, _z for three entries and _<i> for
// other sizes above one.
std::vector<std::string> extra_state_columns(const ukf::State& state)
{
  std::vector<std::string> columns;
  // Fields are walked in the state's own order, and record_extra_states walks and skips them the
  // same way, which keeps each recorded value under its column.
  for (std::size_t i = 0; i < state.number_of_fields(); ++i) {
    const ukf::IField& f = state.field(i);
    if (vehicle_field(f.get_name())) {
      continue;
    }
    for (std::size_t j = 0; j < f.get_size(); ++j) {
      // A field of size 3 gives name_x, name_y and name_z, one of size 2 gives name_0 and name_1,
      // and one of size 1 gives the bare name.
      const std::string suffix = f.get_size() == 1   ? std::string()
                                 : f.get_size() == 3 ? std::string("_") + "xyz"[j]
                                                     : "_" + std::to_string(j);
      columns.push_back(f.get_name() + suffix);
    }
  }
  return columns;
}

namespace
{

void record_extra_states(Result& result, const ukf::State& state, const DriveRow& row)
{
  // The columns are fixed once from the node's initial state; when there are none, nothing is
  // stored and the extra-state outputs stay empty.
  if (result.extra_state_columns.empty()) {
    return;
  }
  std::vector<double> values;
  values.reserve(result.extra_state_columns.size());
  for (std::size_t i = 0; i < state.number_of_fields(); ++i) {
    const ukf::IField& f = state.field(i);
    if (!vehicle_field(f.get_name())) {
      const ukf::VectorX v = f.get_vector();
      values.insert(values.end(), v.data(), v.data() + v.size());
    }
  }
  // Stamped with the row's time rather than the filter's, so each record lines up with the row
  // that caused the update.
  result.extra_state_times.push_back(row.sec + row.nanosec * 1e-9);
  result.extra_states.push_back(std::move(values));
}

// The update's log-likelihood and each populated sensor's share of the innovation, over the
// entries the update used: a sensor's entries left out, or a reading its gate left out, count
// nowhere.
void record_innovations(Result& result, const ukf::Filter& filter)
{
  constexpr double kLog2Pi = 1.8378770664093453;
  const ukf::Measurement& z = filter.last_measurement();
  const ukf::VectorX& residual = filter.last_residual();
  const ukf::MatrixX& s = filter.last_innovation_covar();
  // Indices into the stacked residual of the entries that took part in the update, gathered over
  // all sensors for the joint likelihood below.
  std::vector<Eigen::Index> used;
  Eigen::Index offset = 0;
  // The residual is read as the populated sensors' blocks stacked in measurement order; offset is
  // where the current sensor's block starts, so an unpopulated sensor takes no room.
  for (int i = 0; i < static_cast<int>(z.number_of_sensors()); ++i) {
    const ukf::ISensor& sensor = z.get_sensor(i);
    if (!sensor.is_populated()) {
      continue;
    }
    const Eigen::Index m = sensor.get_size();
    // A block that would run past the residual ends the walk, so no index outside it is read.
    if (offset + m > residual.size()) {
      break;
    }
    std::vector<Eigen::Index> own;
    // A gated sensor contributes no entries, but its record is still made and its gate is counted
    // below; entries the measurement marks as unmeasured are left out as well.
    if (!filter.last_gated(i)) {
      for (Eigen::Index j = 0; j < m; ++j) {
        if (z.sensor_entry_is_measured(i, static_cast<int>(j))) {
          own.push_back(offset + j);
        }
      }
    }
    Result::SensorInnovations& record = result.innovations[sensor.get_name()];
    // Resizing only pads a newly seen record with zeros and keeps the sums of earlier updates, so
    // the per-entry totals accumulate over the whole replay.
    record.residual_squares.resize(static_cast<std::size_t>(m), 0.0);
    record.predicted_variances.resize(static_cast<std::size_t>(m), 0.0);
    record.entry_updates.resize(static_cast<std::size_t>(m), 0);
    for (const Eigen::Index e : own) {
      const auto j = static_cast<std::size_t>(e - offset);
      record.residual_squares[j] += residual(e) * residual(e);
      record.predicted_variances[j] += s(e, e);
      ++record.entry_updates[j];
    }
    if (!own.empty()) {
      record.nis_sum += filter.last_distance2(i);
      record.dof_sum += static_cast<double>(own.size());
      ++record.updates;
    }
    if (filter.last_gated(i)) {
      ++record.gated;
    }
    used.insert(used.end(), own.begin(), own.end());
    offset += m;
  }
  const auto k = static_cast<Eigen::Index>(used.size());
  if (k == 0) {
    return;
  }
  // The innovation covariance restricted to the used entries, in the order of used.
  ukf::MatrixX su(k, k);
  for (Eigen::Index a = 0; a < k; ++a) {
    for (Eigen::Index b = 0; b < k; ++b) {
      su(a, b) = s(used[static_cast<std::size_t>(a)], used[static_cast<std::size_t>(b)]);
    }
  }
  const Eigen::LDLT<ukf::MatrixX> ldlt(su);
  const ukf::VectorX d = ldlt.vectorD();
  const double nis = filter.last_nis();
  // The log-determinant is the sum of the logs of the LDLT's diagonal, which needs every pivot
  // positive. A failed factorisation, a non-positive pivot or a non-finite NIS sets the likelihood
  // to minus infinity, and later subtractions leave it there.
  if (ldlt.info() != Eigen::Success || !(d.minCoeff() > 0.0) || !std::isfinite(nis)) {
    result.log_likelihood = -std::numeric_limits<double>::infinity();
  } else {
    // With two used entries, pivots 1 and 4, and NIS 3, the likelihood falls by 0.5 * (ln 4 + 3 +
    // 2 * kLog2Pi).
    result.log_likelihood -= 0.5 * (d.array().log().sum() + nis + kLog2Pi * static_cast<double>(k));
  }
}

}  // namespace

// Adds one update's NIS and, against the row's ground truth, the NEES of the planar pose.
void record_consistency(Result& result, const ukf::Filter& filter, const DriveRow& row,
                        std::map<int, std::pair<double, double>>& bounds)
{
  // Extra states are recorded on every call, whether or not the update had a residual or the row
  // has truth.
  record_extra_states(result, filter.state(), row);
  const int dof = filter.last_nis_entries();
  if (filter.last_residual().size() > 0) {
    record_innovations(result, filter);
  }
  if (dof > 0) {
    const double nis = filter.last_nis();
    auto it = bounds.find(dof);
    // The two-sided 95 % chi-squared bounds depend only on dof, so each pair is computed once and
    // cached in the caller's map for the rest of the replay.
    if (it == bounds.end()) {
      it = bounds
             .emplace(dof, std::make_pair(chi_square_quantile(0.025, dof),
                                          chi_square_quantile(0.975, dof)))
             .first;
    }
    ++result.nis_updates;
    result.nis_sum += nis;
    result.nis_dof_sum += dof;
    // Both bounds are inclusive.
    result.nis_inside += nis >= it->second.first && nis <= it->second.second ? 1 : 0;
  }
  if (!row.has_truth) {
    return;
  }
  const double nees = planar_nees(filter.state(), filter.state().get_vector(), filter.covar(), row);
  // A non-finite NEES, such as one from a singular pose covariance, is left out of the mean
  // instead of turning it into NaN.
  if (std::isfinite(nees)) {
    ++result.nees_updates;
    result.nees_sum += nees;
  }
}

double planar_nees(const ukf::State& layout, const ukf::VectorX& x, const ukf::MatrixX& covar,
                   const DriveRow& row)
{
  const auto position = static_cast<Eigen::Index>(layout.field("Position3D").get_index());
  // Yaw is taken as the third entry of the orientation field, after roll and pitch.
  const auto yaw = static_cast<Eigen::Index>(layout.field("Orientation3D").get_index() + 2);
  const Eigen::Index at[3] = {position, position + 1, yaw};
  // The yaw error is wrapped, so an estimate of 179 degrees against a truth of -179 degrees counts
  // as 2 degrees off, not 358.
  Eigen::Vector3d error(x(position) - row.x, x(position + 1) - row.y,
                        ukf::wrap_angle(x(yaw) - row.yaw));
  Eigen::Matrix3d p;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      p(r, c) = covar(at[r], at[c]);
    }
  }
  // Solving with the LDLT gives error^T P^-1 error without forming the inverse.
  return error.dot(p.ldlt().solve(error));
}

}  // namespace localisation_replay::detail

// The library from Python: `import ukf`. The classes are the C++ ones, their vectors and matrices
// NumPy arrays (copied in and out), their errors Python exceptions with the library's messages.
#include <optional>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ukf/DetailedError.hpp"
#include "ukf/Filter.hpp"
#include "ukf/Smoother.hpp"
#include "ukf/Step.hpp"

namespace py = pybind11;

namespace
{

// Reads each sensor's name by index, from 0 up to number_of_sensors() - 1, so the list follows the
// measurement's own order; it backs the read-only `sensors` property of Measurement.
std::vector<std::string> sensor_names(const ukf::Measurement& z)
{
  std::vector<std::string> names;
  for (std::size_t i = 0; i < z.number_of_sensors(); ++i) {
    names.push_back(z.get_sensor(static_cast<int>(i)).get_name());
  }
  return names;
}

// The same walk over the state's fields by index, so the names come out in the order of the flat
// vector's blocks; it backs State.fields.
std::vector<std::string> field_names(const ukf::State& state)
{
  std::vector<std::string> names;
  for (std::size_t i = 0; i < state.number_of_fields(); ++i) {
    names.push_back(state.field(i).get_name());
  }
  return names;
}

// Turns one estimate into a Python (time, state, covariance) tuple, with the Eigen vector and
// matrix converted to NumPy arrays by pybind11's Eigen support; used by Smoother.filtered and
// Smoother.smoothed.
py::tuple estimate_tuple(const ukf::Smoother::Estimate& e)
{
  return py::make_tuple(e.time, e.state, e.covar);
}

// The estimates of every recorded update as arrays: times (N), states (N x n), covariances
// (N x n x n).
py::tuple estimate_arrays(const ukf::Smoother& s, bool smoothed)
{
  // N is the number of recorded updates and n the size of the smoother's filter state, which sets
  // the width of every row; for example, 100 updates of a 6-entry state give arrays of shape
  // (100), (100, 6) and (100, 6, 6).
  const auto count = static_cast<py::ssize_t>(s.size());
  const auto n = static_cast<py::ssize_t>(s.filter().state().size());
  py::array_t<double> times(count), states({count, n}), covars({count, n, n});
  // Unchecked accessors skip NumPy's per-element bounds checks; the loops below stay inside the
  // shapes just allocated, with k < N and i, j < n.
  auto t = times.mutable_unchecked<1>();
  auto x = states.mutable_unchecked<2>();
  auto p = covars.mutable_unchecked<3>();
  for (py::ssize_t k = 0; k < count; ++k) {
    // `smoothed` picks which of the smoother's two records of update k is copied: the
    // backward-pass result or the filter's own.
    const auto& e = smoothed ? s.smoothed(static_cast<std::size_t>(k))
                             : s.filtered(static_cast<std::size_t>(k));
    t(k) = e.time;
    for (py::ssize_t i = 0; i < n; ++i) {
      x(k, i) = e.state[i];
      for (py::ssize_t j = 0; j < n; ++j) {
        p(k, i, j) = e.covar(i, j);
      }
    }
  }
  return py::make_tuple(times, states, covars);
}

}  // namespace

PYBIND11_MODULE(ukf, m)
{
  m.doc() = "The configuration-driven unscented Kalman filter and its RTS smoother.";

  // The library's fixed messages ("Sensor not found: imu2") stay exactly the exception's text; what
  // helps a person fix it is its `hint`.
  static py::exception<ukf::DetailedError> error(m, "Error", PyExc_RuntimeError);
  error.doc() = "A library error with one of its fixed messages; `hint` says what helps fix it.";
  // Only DetailedError is caught; any other exception leaves this lambda and goes on to pybind11's
  // other translators, which turn it into their usual Python exception.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) {
        std::rethrow_exception(p);
      }
    } catch (const ukf::DetailedError& e) {
      // Calling the registered Python type with the fixed message makes str(exception) that
      // message alone; the detail rides along as the instance's `hint` attribute, set before the
      // instance is raised.
      const py::handle type = error;
      py::object instance = type(e.what());
      instance.attr("hint") = e.detail();
      PyErr_SetObject(error.ptr(), instance.ptr());
    }
  });

  // Fields are read by name with s[name]; len() is the size of the flat vector (the fields' sizes
  // summed), not the number of fields.
  py::class_<ukf::State>(m, "State", "A state: named fields, each a block of the flat vector.")
    .def("__getitem__", [](const ukf::State& s, const std::string& name) { return s[name]; })
    .def("__len__", &ukf::State::size)
    .def_property_readonly("vector", &ukf::State::get_vector, "The flat state vector.")
    .def_property_readonly("fields", &field_names, "The fields' names, in order.");

  py::class_<ukf::Measurement>(m, "Measurement",
                               "A measurement of every configured sensor, some populated.")
    .def(
      "populate",
      [](ukf::Measurement& z, const std::string& name, const ukf::VectorX& values,
         std::optional<ukf::MatrixX> noise) {
        // Without a noise matrix the two-argument overload is called, so the sensor's noise is
        // whatever that overload gives it.
        if (noise) {
          z.sensor_populate(name, values, *noise);
        } else {
          z.sensor_populate(name, values);
        }
      },
      py::arg("sensor"), py::arg("values"), py::arg("noise") = py::none(),
      "Populates a sensor with a reading, and for this update its own noise if given.")
    .def("leave_out", &ukf::Measurement::sensor_leave_out, py::arg("sensor"), py::arg("entry"))
    .def("is_populated",
         py::overload_cast<const std::string&>(&ukf::Measurement::sensor_is_populated, py::const_))
    .def("sensor_size",
         py::overload_cast<const std::string&>(&ukf::Measurement::sensor_size, py::const_))
    .def("__getitem__", [](const ukf::Measurement& z, const std::string& name) { return z[name]; })
    .def_property_readonly("sensors", &sensor_names, "The sensors' names, in order.")
    .def_property_readonly("vector", &ukf::Measurement::get_vector,
                           "The populated sensors' readings, in order.");

  // The read-only outcome of one sensor in one update, as listed in Step.sensors.
  py::class_<ukf::SensorOutcome>(m, "SensorOutcome")
    .def_readonly("sensor", &ukf::SensorOutcome::sensor)
    .def_readonly("measured", &ukf::SensorOutcome::measured)
    .def_readonly("distance2", &ukf::SensorOutcome::distance2)
    .def_readonly("gated", &ukf::SensorOutcome::gated)
    .def_readonly("weight", &ukf::SensorOutcome::weight);

  // Every member is read-only; `nis` is computed on each access from the residual and the
  // predicted measurement covariance, restricted to the used entries when the step carries a
  // used-entries mask.
  py::class_<ukf::Step>(m, "Step", "Every intermediate product of one update.")
    .def_readonly("prev_time", &ukf::Step::prev_time)
    .def_readonly("dt", &ukf::Step::dt)
    .def_readonly("cur_time", &ukf::Step::cur_time)
    .def_readonly("prev_state", &ukf::Step::prev_state)
    .def_readonly("prev_covar", &ukf::Step::prev_covar)
    .def_readonly("priori_state", &ukf::Step::priori_state)
    .def_readonly("priori_covar", &ukf::Step::priori_covar)
    .def_readonly("predicted_measurement", &ukf::Step::predicted_measurement)
    .def_readonly("predicted_measurement_covar", &ukf::Step::predicted_measurement_covar)
    .def_readonly("cross_covar", &ukf::Step::cross_covar)
    .def_readonly("kalman_gain", &ukf::Step::kalman_gain)
    .def_readonly("residual", &ukf::Step::residual)
    .def_readonly("posteriori_state", &ukf::Step::posteriori_state)
    .def_readonly("posteriori_covar", &ukf::Step::posteriori_covar)
    .def_readonly("sensors", &ukf::Step::sensors)
    .def_property_readonly("nis", &ukf::normalised_innovation_squared);

  // Built from a configuration file path or, through from_json, from JSON text parsed first, so
  // configuration errors reach Python as the same exceptions either way. set_gate's patience
  // defaults to kGatePatience, and `x` is the state's flat vector.
  py::class_<ukf::Filter>(m, "Filter", "The unscented Kalman filter, from a JSON configuration.")
    .def(py::init<const std::string&>(), py::arg("config_path"))
    .def_static(
      "from_json", [](const std::string& text) { return ukf::Filter(ukf::json::parse(text)); },
      py::arg("text"), "From a configuration's JSON text.")
    .def("empty_measurement", &ukf::Filter::get_empty_measurement,
         "A measurement of every sensor, none populated.")
    .def("update", py::overload_cast<const ukf::Measurement&, double>(&ukf::Filter::update),
         py::arg("measurement"), py::arg("t"))
    .def(
      "predict",
      [](const ukf::Filter& f, double t) {
        // predict fills x and P through its reference arguments; both go back to Python as arrays
        // in a tuple.
        ukf::VectorX x;
        ukf::MatrixX p;
        f.predict(t, x, p);
        return py::make_tuple(x, p);
      },
      py::arg("t"), "The estimate predicted to t, (x, P); the filter does not change.")
    .def("set_estimate", &ukf::Filter::set_estimate, py::arg("x"), py::arg("P"))
    .def("set_gate", &ukf::Filter::set_gate, py::arg("sensor"), py::arg("probability"),
         py::arg("patience") = ukf::Filter::kGatePatience)
    .def("set_robust", &ukf::Filter::set_robust, py::arg("sensor"), py::arg("probability"))
    .def_property_readonly("x", [](const ukf::Filter& f) { return f.state().get_vector(); })
    .def_property_readonly("P", &ukf::Filter::get_covar)
    .def_property_readonly("state", &ukf::Filter::get_state)
    .def("last_step", &ukf::Filter::get_last_step)
    .def_property_readonly("last_nis", &ukf::Filter::last_nis)
    .def_property_readonly("last_nis_entries", &ukf::Filter::last_nis_entries)
    .def_property_readonly("lambda_", &ukf::Filter::get_lambda);

  // `filter` returns the smoother's own filter by reference with reference_internal, which keeps
  // the Smoother alive while that Python object exists, so gate and robust settings made through
  // it apply to the smoother's updates. The two array methods stack every update along the first
  // axis.
  py::class_<ukf::Smoother>(m, "Smoother",
                            "An unscented RTS smoother: the filter forward, then a backward pass.")
    .def(py::init<const std::string&>(), py::arg("config_path"))
    .def_static(
      "from_json",
      [](const std::string& text) { return ukf::Smoother(ukf::Filter(ukf::json::parse(text))); },
      py::arg("text"))
    .def("update", &ukf::Smoother::update, py::arg("measurement"), py::arg("t"))
    .def_property_readonly(
      "filter", [](ukf::Smoother& s) -> ukf::Filter& { return s.filter(); },
      py::return_value_policy::reference_internal)
    .def(
      "smooth",
      [](ukf::Smoother& s, std::optional<double> lag) -> std::size_t {
        // With a lag, the smoother's own return value (the first smoothed index) is passed on; a
        // full pass smooths from update 0, so 0 is returned.
        if (lag) {
          return s.smooth(*lag);
        }
        s.smooth();
        return 0;
      },
      py::arg("lag") = py::none(),
      "The backward pass over every update, or over those within `lag` s of the latest; returns "
      "the index of the first smoothed.")
    .def("__len__", &ukf::Smoother::size)
    .def(
      "filtered", [](const ukf::Smoother& s, std::size_t k) { return estimate_tuple(s.filtered(k)); },
      py::arg("k"), "(t, x, P) of update k as the filter had it.")
    .def(
      "smoothed", [](const ukf::Smoother& s, std::size_t k) { return estimate_tuple(s.smoothed(k)); },
      py::arg("k"), "(t, x, P) of update k, smoothed.")
    .def("smoothed_state", &ukf::Smoother::smoothed_state, py::arg("k"))
    .def(
      "filtered_arrays", [](const ukf::Smoother& s) { return estimate_arrays(s, false); },
      "(times, states, covariances) of every update as the filter had them: N, N x n, N x n x n.")
    .def(
      "smoothed_arrays", [](const ukf::Smoother& s) { return estimate_arrays(s, true); },
      "The same, smoothed.")
    .def("forget_before", &ukf::Smoother::forget_before, py::arg("t"))
    .def("clear", &ukf::Smoother::clear);

  // For measuring what a call from Python adds: the same updates in a C++ loop (update k at
  // t0 + k dt with the same measurement).
  m.def(
    "_update_loop",
    [](ukf::Filter& f, const ukf::Measurement& z, double t0, double dt, int count) {
      // k is converted to double in dt * k; a count of 0 or less runs no update.
      for (int k = 0; k < count; ++k) {
        f.update(z, t0 + dt * k);
      }
    },
    py::arg("filter"), py::arg("measurement"), py::arg("t0"), py::arg("dt"), py::arg("count"));
}

#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace ukf
{

/// An error whose what() is one of the library's fixed messages ("Sensor not found: imu2",
/// "Invalid config: Covariance matrix size does not match state vector size"), exactly, so that
/// callers may compare it, with what helps a person fix it carried beside it: the known name most
/// likely meant, or the sizes that disagree. Catching std::runtime_error still catches it.
class DetailedError : public std::runtime_error
{
public:
  DetailedError(const std::string& message, std::string detail);

  /// For people: `did you mean "GENERIC_FIELD"?`, or the sizes found; may be empty.
  const std::string& detail() const noexcept { return _detail; }

private:
  std::string _detail;
};

/// The known name that `name` was most likely meant to be: the same but for case, or the nearest
/// within two edits (and fewer edits than `name` is long), the first alphabetically of names equally
/// near; empty when none is that close.
std::string suggest_name(const std::string& name, const std::vector<std::string>& known);

/// `did you mean "NAME"?` with suggest_name(), or empty when no known name is close.
std::string did_you_mean(const std::string& name, const std::vector<std::string>& known);

/// `what()` of `error`, followed by ` (DETAIL)` for a DetailedError with a detail: the line that
/// the tools and the node show a person.
std::string message_with_detail(const std::exception& error);

}  // namespace ukf

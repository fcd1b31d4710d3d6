/*
 * Defines the library's error, a fixed message plus a separate detail, and helpers that build a
 * "did you mean" detail and join message and detail for display.
 */
#include "ukf/DetailedError.hpp"

#include <utility>

namespace ukf
{

DetailedError::DetailedError(const std::string& message, std::string detail)
  : std::runtime_error(message), _detail(std::move(detail))
{
}

std::string did_you_mean(const std::string& name, const std::vector<std::string>& known)
{
  const std::string close = suggest_name(name, known);
  return close.empty() ? std::string() : "did you mean \"" + close + "\"?";
}

std::string message_with_detail(const std::exception& error)
{
  const auto* detailed = dynamic_cast<const DetailedError*>(&error);
  // Plain exceptions, and DetailedErrors with an empty detail, give what() alone; otherwise the
  // detail follows in parentheses.
  if (detailed == nullptr || detailed->detail().empty()) {
    return error.what();
  }
  return std::string(error.what()) + " (" + detailed->detail() + ")";
}

}  // namespace ukf

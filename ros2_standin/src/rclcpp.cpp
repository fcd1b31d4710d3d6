/*
 * Implements an in-process client library: one global context, ROS argument parsing into parameter
 * overrides and log levels, typed node parameters, console logging, and a graph that carries
 * messages from publishers to subscription queues. init() parses the command line and installs
 * signal handlers. A signal only sets g_signal; handle_pending_signal(), polled from ok(), the
 * spin loops and node construction, turns it into a context shutdown. Publishing goes through
 * deliver(), which enqueues into each matching live subscription under the global mutex and wakes
 * waiters. spin(), spin_some() and the executor then run a node's due timers and one queued
 * message per ready subscription through run_ready().
 */
#include "rclcpp/rclcpp.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace rclcpp
{

// ---------------------------------------------------------------------------------------------
// Context, arguments and signals.

namespace
{

// One parsed -p rule; the Node constructor uses node_key to decide which nodes receive it.
struct Override
{
  std::string node_key;  // "/**" for every node, otherwise "/<node name>"
  std::string name;
  ParameterValue value;
};

// Process-wide state behind a function-local static. mutex guards valid, global_overrides and the
// message graph.
struct GlobalState
{
  std::mutex mutex;
  // Notified on delivery, on new subscriptions and on shutdown, so wait_for_work() wakes early
  // instead of sleeping its full timeout.
  std::condition_variable work;
  bool valid = false;
  std::vector<Override> global_overrides;
  Logger::Level default_level = Logger::Level::Info;
  std::map<std::string, Logger::Level, std::less<>> levels;  // found by a logger's C string
  // The handlers found by install(), kept so that uninstall_handlers() can restore them and
  // chain() can forward signals to them.
  struct sigaction old_int
  {
  };
  struct sigaction old_term
  {
  };
  bool int_installed = false;
  bool term_installed = false;
};

GlobalState& state()
{
  static GlobalState s;
  return s;
}

// Written from the signal handler, so it is an atomic rather than a field under the mutex; 0 means
// no signal is pending.
std::atomic<int> g_signal{0};
// Mirrors GlobalState::valid, so ok() and the spin loops can check validity without taking the
// mutex.
std::atomic<bool> g_valid{false};
// Never reset. A node built before any init() gets the null-context error; one built after
// shutdown() gets the invalid-context error.
std::atomic<bool> g_ever_initialised{false};

const char* kInvalidContext =
  "failed to create guard condition: the given context is not valid, either rcl_init() was not "
  "called or rcl_shutdown() was called., at ./src/rcl/guard_condition.c:67";
// Before the first init() the default context has no rcl context at all.
const char* kNullContext =
  "failed to create guard condition: context argument is null, at ./src/rcl/guard_condition.c:65";

// Calls the earlier handler in whichever form it was registered. Default and ignore dispositions
// are not replayed, so the process keeps running after SIGINT until a loop notices the shutdown.
void chain(int signum, const struct sigaction& old, siginfo_t* info, void* context)
{
  if ((old.sa_flags & SA_SIGINFO) != 0) {
    if (old.sa_sigaction != nullptr) {
      old.sa_sigaction(signum, info, context);
    }
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
    old.sa_handler(signum);
  }
}

// Only records the signal and chains to the earlier handler; the shutdown itself happens later, in
// handle_pending_signal().
void on_signal(int signum, siginfo_t* info, void* context)
{
  g_signal.store(signum);
  GlobalState& s = state();
  chain(signum, signum == SIGINT ? s.old_int : s.old_term, info, context);
}

// installed is true only when sigaction succeeded, so uninstall_handlers() never restores an
// unfilled old action.
void install(int signum, struct sigaction& old, bool& installed)
{
  struct sigaction action
  {
  };
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  installed = sigaction(signum, &action, &old) == 0;
}

void uninstall_handlers()
{
  GlobalState& s = state();
  if (s.int_installed) {
    sigaction(SIGINT, &s.old_int, nullptr);
    s.int_installed = false;
  }
  if (s.term_installed) {
    sigaction(SIGTERM, &s.old_term, nullptr);
    s.term_installed = false;
  }
}

// Returns whether this call was the one that invalidated the context, so a second call returns
// false. It also wakes every waiter so that spin loops can exit.
bool shutdown_context()
{
  GlobalState& s = state();
  bool was_valid;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    was_valid = s.valid;
    s.valid = false;
  }
  g_valid.store(false);
  uninstall_handlers();
  s.work.notify_all();
  return was_valid;
}

// A received signal shuts the context down, as the client library's signal thread does.
void handle_pending_signal()
{
  // exchange clears the flag, so each received signal triggers one shutdown even when several
  // callers poll.
  const int signum = g_signal.exchange(0);
  if (signum != 0) {
    RCLCPP_INFO(get_logger("rclcpp"), "signal_handler(signum=%d)", signum);
    shutdown_context();
  }
}

// Base 0 lets strtoll read decimal, hexadecimal and octal: "0x10" gives 16 and "010" gives 8.
// Trailing characters and overflow (ERANGE) reject the text.
bool full_match_integer(const std::string& text, int64_t& out)
{
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') {
    return false;
  }
  out = v;
  return true;
}

bool full_match_double(const std::string& text, double& out)
{
  // YAML's dotted infinity and NaN spellings are checked first because strtod does not accept
  // them. errno is not checked afterwards, so "1e999" parses as infinity.
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf") {
    out = HUGE_VAL;
    return true;
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    out = -HUGE_VAL;
    return true;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = std::nan("");
    return true;
  }
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') {
    return false;
  }
  out = v;
  return true;
}

}  // namespace

namespace
{

// Declared ahead because parse_array and parse_parameter_value call each other.
ParameterValue parse_parameter_value(const std::string& text);

// A YAML flow sequence, "[a, b]": a string array when every item is a string, a double array when
// every item is a double. Arrays of other types, and of mixed types, are not mirrored.
ParameterValue parse_array(const std::string& text)
{
  std::vector<std::string> items;
  std::vector<double> numbers;
  // Strips the brackets; the caller has already checked that text starts with '[' and ends with
  // ']'.
  const std::string inner = text.substr(1, text.size() - 2);
  std::size_t start = 0;
  // The <= reads the text after the last comma. An empty item is kept only when a comma follows
  // it: "[]" yields an empty string array, while "[a,,b]" gets "" as its middle string.
  while (start <= inner.size()) {
    const std::size_t comma = std::min(inner.find(',', start), inner.size());
    std::string item = inner.substr(start, comma - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty() || comma < inner.size()) {
      const ParameterValue value = parse_parameter_value(item);
      // The first item fixes the array's type. An integer such as "1" parses as PARAMETER_INTEGER
      // and is refused, so number arrays need decimal points, for example "[1.0, 2.5]".
      if (value.get_type() == PARAMETER_DOUBLE && items.empty()) {
        numbers.push_back(value.get<double>());
      } else if (value.get_type() == PARAMETER_STRING && numbers.empty()) {
        items.push_back(value.get<std::string>());
      } else {
        throw std::invalid_argument(
          "the ROS 2 stand-in mirrors only arrays of strings and arrays of doubles, got " + text);
      }
    }
    start = comma + 1;
  }
  if (!numbers.empty()) {
    return ParameterValue(numbers);
  }
  return ParameterValue(items);
}

// The YAML scalar typing of rcl's parameter parser: bool, then integer, then double, else string;
// a flow sequence "[...]" is an array.
ParameterValue parse_parameter_value(const std::string& text)
{
  // Order matters. Booleans are tested before quotes and numbers, so unquoted yes, on or y become
  // bools. A quoted '42' stays a string because quotes are stripped before integer parsing is
  // tried.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return parse_array(text);
  }
  static const char* trues[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                "y",    "Y",    "on",   "On",  "ON"};
  static const char* falses[] = {"false", "False", "FALSE", "no",  "No", "NO",
                                 "n",     "N",     "off",   "Off", "OFF"};
  for (const char* t : trues) {
    if (text == t) {
      return ParameterValue(true);
    }
  }
  for (const char* f : falses) {
    if (text == f) {
      return ParameterValue(false);
    }
  }
  if (text.size() >= 2 && ((text.front() == '\'' && text.back() == '\'') ||
                           (text.front() == '"' && text.back() == '"'))) {
    return ParameterValue(text.substr(1, text.size() - 2));
  }
  int64_t i = 0;
  if (full_match_integer(text, i)) {
    return ParameterValue(i);
  }
  double d = 0;
  if (full_match_double(text, d)) {
    return ParameterValue(d);
  }
  return ParameterValue(text);
}

// Matches case-insensitively, so WARN and Warn both work; "warning" is refused.
Logger::Level parse_level(const std::string& text)
{
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "debug") {
    return Logger::Level::Debug;
  }
  if (lower == "info") {
    return Logger::Level::Info;
  }
  if (lower == "warn") {
    return Logger::Level::Warn;
  }
  if (lower == "error") {
    return Logger::Level::Error;
  }
  if (lower == "fatal") {
    return Logger::Level::Fatal;
  }
  throw exceptions::RCLInvalidROSArgsError("Couldn't parse log level: '" + text + "'");
}

// Parses the ROS arguments of `args` into `overrides` (and log levels into the global state).
void parse_ros_args(const std::vector<std::string>& args, std::vector<Override>& overrides,
                    bool apply_log_levels)
{
  // Unrecognised flags are collected and reported together after the loop, not at the first one.
  std::vector<std::string> unknown;
  bool in_ros = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--ros-args") {
      in_ros = true;
      continue;
    }
    if (!in_ros) {
      continue;
    }
    // "--" closes the ROS section; a later --ros-args reopens it.
    if (a == "--") {
      in_ros = false;
      continue;
    }
    // Consumes the following argument and advances i, so a flag's value is never scanned as a flag
    // itself.
    const auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        throw exceptions::RCLInvalidROSArgsError("Couldn't parse trailing " + a +
                                                 " flag. No argument provided");
      }
      return args[++i];
    };
    if (a == "-p" || a == "--param") {
      const std::string rule = next();
      const auto assign = rule.find(":=");
      // ":=" must follow at least one character, so ":=1" and "name=1" are refused.
      if (assign == std::string::npos || assign == 0) {
        throw exceptions::RCLInvalidROSArgsError("Couldn't parse parameter override rule: '" + a +
                                                 " " + rule + "'");
      }
      std::string lhs = rule.substr(0, assign);
      std::string node_key = "/**";
      const auto colon = lhs.find(':');
      if (colon != std::string::npos) {
        node_key = lhs.substr(0, colon);
        lhs = lhs.substr(colon + 1);
        if (node_key.empty() || node_key[0] != '/') {
          node_key = "/" + node_key;
        }
      }
      overrides.push_back({node_key, lhs, parse_parameter_value(rule.substr(assign + 2))});
    } else if (a == "--log-level") {
      const std::string rule = next();
      const auto assign = rule.find(":=");
      // Node-local arguments pass through here with apply_log_levels false, so only the arguments
      // given to init() change log levels; the rule is still consumed either way.
      if (apply_log_levels) {
        if (assign == std::string::npos) {
          state().default_level = parse_level(rule);
        } else {
          state().levels[rule.substr(0, assign)] = parse_level(rule.substr(assign + 2));
        }
      }
    } else if (a == "-r" || a == "--remap") {
      // Remap rules are consumed and skipped; no name is remapped.
      next();
    } else if (a == "--params-file") {
      throw exceptions::RCLInvalidROSArgsError(
        "--params-file is not supported by the ROS 2 stand-in; use -p name:=value");
    } else {
      unknown.push_back(a);
    }
  }
  if (!unknown.empty()) {
    throw exceptions::UnknownROSArgsError(unknown);
  }
}

}  // namespace

exceptions::UnknownROSArgsError::UnknownROSArgsError(std::vector<std::string> args)
  : std::runtime_error([&] {
      std::string text = "found unknown ROS arguments: ";
      for (std::size_t i = 0; i < args.size(); ++i) {
        text += (i == 0 ? "'" : ", '") + args[i] + "'";
      }
      return text;
    }()),
    unknown_ros_args(std::move(args))
{
}

// Every Context reports the one global flag, so all contexts become valid or invalid together.
bool Context::is_valid() const { return g_valid.load(); }

Context::SharedPtr contexts::get_global_default_context()
{
  // Created once and shared; ok() and shutdown() ignore which context they are passed.
  static Context::SharedPtr context = std::make_shared<Context>();
  return context;
}

void init(int argc, char const* const* argv, const InitOptions& init_options,
          SignalHandlerOptions signal_handler_options)
{
  GlobalState& s = state();
  // A pending signal is handled first. If it shuts down a still-valid context, initialisation then
  // proceeds; with no signal pending, a valid context makes init() throw.
  handle_pending_signal();
  if (g_valid.load()) {
    throw ContextAlreadyInitialized();
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  std::vector<Override> overrides;
  // Parsing can throw before any state changes, so a bad command line leaves the context
  // uninitialised.
  parse_ros_args(args, overrides, true);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.global_overrides = std::move(overrides);
    s.valid = true;
  }
  g_signal.store(0);
  g_valid.store(true);
  g_ever_initialised.store(true);
  // Handlers are installed only after the context is valid; a signal during parsing still meets
  // the old disposition.
  if (init_options.shutdown_on_signal) {
    if (signal_handler_options == SignalHandlerOptions::All ||
        signal_handler_options == SignalHandlerOptions::SigInt) {
      install(SIGINT, s.old_int, s.int_installed);
    }
    if (signal_handler_options == SignalHandlerOptions::All ||
        signal_handler_options == SignalHandlerOptions::SigTerm) {
      install(SIGTERM, s.old_term, s.term_installed);
    }
  }
}

bool ok(Context::SharedPtr)
{
  handle_pending_signal();
  return g_valid.load();
}

// Returns false when the context was already shut down, including by a signal.
bool shutdown(Context::SharedPtr, const std::string&)
{
  handle_pending_signal();
  const bool was_valid = shutdown_context();
  uninstall_handlers();
  return was_valid;
}

// ---------------------------------------------------------------------------------------------
// Parameters.

std::string to_string(ParameterType type)
{
  switch (type) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return "bool";
    case PARAMETER_INTEGER:
      return "integer";
    case PARAMETER_DOUBLE:
      return "double";
    case PARAMETER_STRING:
      return "string";
    case PARAMETER_BYTE_ARRAY:
      return "byte_array";
    case PARAMETER_BOOL_ARRAY:
      return "bool_array";
    case PARAMETER_INTEGER_ARRAY:
      return "integer_array";
    case PARAMETER_DOUBLE_ARRAY:
      return "double_array";
    case PARAMETER_STRING_ARRAY:
      return "string_array";
  }
  return "unknown type";
}

ParameterType ParameterValue::get_type() const
{
  // Indices 0 to 4 are cast straight to ParameterType, so the storage's first five alternatives
  // must stay in that enum's order; 5 and 6 are mapped to the string-array and double-array types.
  switch (_value.index()) {
    case 5:
      return PARAMETER_STRING_ARRAY;
    case 6:
      return PARAMETER_DOUBLE_ARRAY;
    default:
      return static_cast<ParameterType>(_value.index());
  }
}

const ParameterValue::Storage& ParameterValue::checked(ParameterType expected) const
{
  // Returns the storage only when its type is expected; otherwise it throws ParameterTypeException
  // naming both the expected and the actual type.
  if (get_type() != expected) {
    throw ParameterTypeException(expected, get_type());
  }
  return _value;
}

std::string to_string(const ParameterValue& value)
{
  switch (value.get_type()) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return value.get<bool>() ? "true" : "false";
    case PARAMETER_INTEGER:
      return std::to_string(value.get<int64_t>());
    case PARAMETER_DOUBLE: {
      char buffer[64];
      // %g keeps six significant digits, so 0.1234567 prints as 0.123457 and 1e-7 prints as 1e-07.
      std::snprintf(buffer, sizeof(buffer), "%g", value.get<double>());
      return buffer;
    }
    case PARAMETER_STRING:
      return value.get<std::string>();
    case PARAMETER_STRING_ARRAY: {
      std::string text = "[";
      for (const std::string& item : value.get<std::vector<std::string>>()) {
        // text.size() > 1 means something already follows the opening bracket, so the first item
        // gets no separator.
        text += (text.size() > 1 ? ", " : "") + item;
      }
      return text + "]";
    }
    case PARAMETER_DOUBLE_ARRAY: {
      std::string text = "[";
      for (const double item : value.get<std::vector<double>>()) {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "%g", item);
        text += (text.size() > 1 ? ", " : "") + std::string(buffer);
      }
      return text + "]";
    }
    default:
      break;
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Logging.

void Logger::set_level(Level level) { state().levels[*_name] = level; }

Logger get_logger(const std::string& name) { return Logger(name); }

namespace standin
{

// Filters by the logger's own level when one is set and not Unset, otherwise by the default level.
// It then formats the message in two vsnprintf passes: one to size it, one to write it.
void log(const Logger& logger, Logger::Level severity, const char* format, ...)
{
  GlobalState& s = state();
  Logger::Level threshold = s.default_level;
  const auto it = s.levels.find(logger.get_name());
  if (it != s.levels.end() && it->second != Logger::Level::Unset) {
    threshold = it->second;
  }
  if (severity < threshold) {
    return;
  }
  va_list args;
  va_start(args, format);
  va_list copy;
  // The sizing pass uses a copy, because a va_list cannot be reused after vsnprintf has read it.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) {
    // size() + 1 is the buffer length including the terminating NUL, which lands on the string's
    // terminator position.
    std::vsnprintf(message.data(), message.size() + 1, format, args);
  }
  va_end(args);

  // Info and Unset take the default case and print as INFO without colour.
  const char* name = "INFO";
  const char* colour = "";
  switch (severity) {
    case Logger::Level::Debug:
      name = "DEBUG";
      colour = "\033[32m";
      break;
    case Logger::Level::Warn:
      name = "WARN";
      colour = "\033[33m";
      break;
    case Logger::Level::Error:
      name = "ERROR";
      colour = "\033[31m";
      break;
    case Logger::Level::Fatal:
      name = "FATAL";
      colour = "\033[31m";
      break;
    default:
      break;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  char time_text[48];
  // Seconds are padded to ten digits and nanoseconds to nine, so 1.5 s after the epoch prints as
  // 0000000001.500000000.
  std::snprintf(time_text, sizeof(time_text), "%010lld.%09lld", ns / 1000000000LL,
                ns % 1000000000LL);

  const char* format_env = std::getenv("RCUTILS_CONSOLE_OUTPUT_FORMAT");
  // An empty RCUTILS_CONSOLE_OUTPUT_FORMAT counts as unset, and the default format is used.
  std::string line = (format_env != nullptr && *format_env != '\0')
                       ? format_env
                       : "[{severity}] [{time}] [{name}]: {message}";
  const std::pair<std::string, std::string> tokens[] = {
    {"{severity}", name},          {"{time}", time_text},
    {"{name}", logger.get_name()}, {"{time_as_nanoseconds}", std::to_string(ns)},
    {"{file_name}", ""},           {"{line_number}", "0"},
    {"{function_name}", ""},       {"{message}", message},
  };
  // Each search resumes after the inserted value, so text inside a substituted value is not
  // expanded again. File, line and function tokens become empty or 0.
  for (const auto& [token, value] : tokens) {
    for (std::size_t at = line.find(token); at != std::string::npos;
         at = line.find(token, at + value.size())) {
      line.replace(at, token.size(), value);
    }
  }
  const char* use_stdout = std::getenv("RCUTILS_LOGGING_USE_STDOUT");
  // Only the exact value "1" selects stdout; anything else, including "true", keeps stderr.
  FILE* stream = (use_stdout != nullptr && std::strcmp(use_stdout, "1") == 0) ? stdout : stderr;
  const char* colour_env = std::getenv("RCUTILS_COLORIZED_OUTPUT");
  // When RCUTILS_COLORIZED_OUTPUT is set it overrides terminal detection either way: "1" forces
  // colour and any other value turns it off.
  const bool coloured =
    colour_env != nullptr ? std::strcmp(colour_env, "1") == 0 : isatty(fileno(stream)) == 1;
  if (coloured && *colour != '\0') {
    std::fprintf(stream, "%s%s\033[0m\n", colour, line.c_str());
  } else {
    std::fprintf(stream, "%s\n", line.c_str());
  }
  std::fflush(stream);
}

}  // namespace standin

// ---------------------------------------------------------------------------------------------
// Nodes.

namespace
{

// Example: "talker_1" passes, "1talker" fails on its first character, and "my-node" fails on the
// '-'.
void validate_node_name(const std::string& name)
{
  const auto bad = [&](const std::string& why) {
    throw exceptions::InvalidNodeNameError("Invalid node name: " + why + ":\n  '" + name + "'");
  };
  if (name.empty()) {
    bad("node name must not be empty");
  }
  if (std::isdigit(static_cast<unsigned char>(name[0]))) {
    bad("node name must not start with a number");
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      bad("node name must not contain characters other than alphanumerics or '_'");
    }
  }
}

// Adds a leading slash, so "" becomes "/" and "ns" becomes "/ns". A trailing slash is refused on
// anything but the root "/".
std::string normalise_namespace(const std::string& ns)
{
  std::string out = ns.empty() ? "/" : ns;
  if (out[0] != '/') {
    out = "/" + out;
  }
  if (out.size() > 1 && out.back() == '/') {
    throw exceptions::InvalidNamespaceError("Invalid namespace: namespace must not end with '/'");
  }
  return out;
}

// Why a value breaks its descriptor's range, in rclcpp's words; empty when it does not. Only a
// double is held to a floating-point range, with a step of 0 (any value in it).
std::string out_of_range(const std::string& name, const ParameterValue& value,
                         const rcl_interfaces::msg::ParameterDescriptor& descriptor)
{
  // Only the first floating_point_range entry is consulted, and its bounds are inclusive, so
  // from_value itself is accepted.
  if (descriptor.floating_point_range.empty() || value.get_type() != PARAMETER_DOUBLE) {
    return {};
  }
  const auto& range = descriptor.floating_point_range.front();
  const double v = value.get<double>();
  if (v < range.from_value || v > range.to_value) {
    return "Parameter {" + name + "} doesn't comply with floating point range.";
  }
  return {};
}

}  // namespace

// Delegates with an empty namespace, which normalise_namespace turns into "/".
Node::Node(const std::string& node_name, const NodeOptions& options) : Node(node_name, "", options)
{
}

Node::Node(const std::string& node_name, const std::string& namespace_, const NodeOptions& options)
  : _name(node_name), _logger(rclcpp::get_logger(node_name))
{
  // Runs in order: pending signal, context checks, name and namespace, overrides, and finally
  // use_sim_time, whose declaration therefore sees every override.
  handle_pending_signal();
  if (!g_ever_initialised.load()) {
    throw exceptions::RCLInvalidArgument(kNullContext);
  }
  if (!g_valid.load()) {
    throw exceptions::RCLError(kInvalidContext);
  }
  validate_node_name(node_name);
  _namespace = normalise_namespace(namespace_);
  // Example: node "talker" in namespace "/ns/sub" gets "/ns/sub/talker" and logger
  // "ns.sub.talker"; in "/" it gets "/talker" and logger "talker".
  _fully_qualified_name = (_namespace == "/" ? "" : _namespace) + "/" + _name;
  if (_namespace != "/") {
    std::string prefix = _namespace.substr(1);
    std::replace(prefix.begin(), prefix.end(), '/', '.');
    _logger = rclcpp::get_logger(prefix + "." + _name);
  }

  // Overrides: global arguments, then the node's own arguments, then parameter_overrides. Within
  // one source, each node key applies in the order it first appeared.
  const auto apply = [&](const std::vector<Override>& overrides) {
    std::vector<std::string> keys;
    for (const auto& o : overrides) {
      if (std::find(keys.begin(), keys.end(), o.node_key) == keys.end()) {
        keys.push_back(o.node_key);
      }
    }
    for (const auto& key : keys) {
      if (key != "/**" && key != "/*" && key != _fully_qualified_name && key != "/" + _name) {
        continue;
      }
      for (const auto& o : overrides) {
        if (o.node_key == key) {
          _overrides[o.name] = o.value;
        }
      }
    }
  };
  if (options.use_global_arguments()) {
    std::vector<Override> global;
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      global = state().global_overrides;
    }
    apply(global);
  }
  std::vector<Override> local;
  // NodeOptions arguments go through the same parser but leave log levels alone.
  parse_ros_args(options.arguments(), local, false);
  apply(local);
  // parameter_overrides are applied last, so they win over any command-line rule for the same
  // name.
  for (const Parameter& p : options.parameter_overrides()) {
    _overrides[p.get_name()] = p.get_parameter_value();
  }
  // Declared in every node, so a use_sim_time override given on the command line becomes its
  // value.
  declare_parameter("use_sim_time", false);
}

Node::~Node() = default;

const ParameterValue& Node::declare_parameter(
  const std::string& name, const ParameterValue& default_value,
  const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor, bool ignore_override)
{
  // The override, if any, replaces default_value before the range check. An out-of-range override
  // throws just like an out-of-range default, and on any throw the name stays undeclared.
  if (name.empty()) {
    throw exceptions::InvalidParametersException("parameter name must not be empty");
  }
  if (_parameters.count(name) > 0) {
    throw exceptions::ParameterAlreadyDeclaredException("parameter '" + name +
                                                        "' has already been declared");
  }
  ParameterValue value = default_value;
  const auto it = _overrides.find(name);
  if (!ignore_override && it != _overrides.end()) {
    // Example: a default of 1.0 with override "5", parsed as an integer, throws unless
    // dynamic_typing is set; 5.0 on the command line avoids this.
    if (!parameter_descriptor.dynamic_typing && it->second.get_type() != default_value.get_type()) {
      throw exceptions::InvalidParameterTypeException(
        name, "Wrong parameter type, parameter {" + name + "} is of type {" +
                to_string(default_value.get_type()) + "}, setting it to {" +
                to_string(it->second.get_type()) + "} is not allowed.");
    }
    value = it->second;
  }
  const std::string refused = out_of_range(name, value, parameter_descriptor);
  if (!refused.empty()) {
    throw exceptions::InvalidParameterValueException("parameter '" + name +
                                                     "' could not be set: " + refused);
  }
  _descriptors[name] = parameter_descriptor;
  return _parameters[name] = value;
}

// Apart from an undeclared name, which throws, failures are reported in result.reason with
// successful left unset. The checks run in order: read-only, then type, then range.
rcl_interfaces::msg::SetParametersResult Node::set_parameter(const Parameter& parameter)
{
  const std::string& name = parameter.get_name();
  const auto it = _parameters.find(name);
  if (it == _parameters.end()) {
    throw exceptions::ParameterNotDeclaredException(name);
  }
  const rcl_interfaces::msg::ParameterDescriptor& descriptor = _descriptors[name];
  rcl_interfaces::msg::SetParametersResult result;
  if (descriptor.read_only) {
    result.reason = "parameter '" + name + "' cannot be set because it is read-only";
    return result;
  }
  const ParameterValue& value = parameter.get_parameter_value();
  if (!descriptor.dynamic_typing && value.get_type() != it->second.get_type()) {
    result.reason = "Wrong parameter type, parameter {" + name + "} is of type {" +
                    to_string(it->second.get_type()) + "}, setting it to {" +
                    to_string(value.get_type()) + "} is not allowed.";
    return result;
  }
  result.reason = out_of_range(name, value, descriptor);
  if (!result.reason.empty()) {
    return result;
  }
  it->second = value;
  result.successful = true;
  return result;
}

// name and type are filled from the current value, replacing whatever the stored descriptor held.
rcl_interfaces::msg::ParameterDescriptor Node::describe_parameter(const std::string& name) const
{
  const auto it = _parameters.find(name);
  if (it == _parameters.end()) {
    throw exceptions::ParameterNotDeclaredException(name);
  }
  const auto d = _descriptors.find(name);
  rcl_interfaces::msg::ParameterDescriptor out =
    d == _descriptors.end() ? rcl_interfaces::msg::ParameterDescriptor() : d->second;
  out.name = name;
  out.type = static_cast<uint8_t>(it->second.get_type());
  return out;
}

Parameter Node::get_parameter(const std::string& name) const
{
  const auto it = _parameters.find(name);
  if (it == _parameters.end()) {
    throw exceptions::ParameterNotDeclaredException(name);
  }
  // A parameter declared with an unset default exists, but it cannot be read until it is set.
  if (it->second.get_type() == PARAMETER_NOT_SET) {
    throw exceptions::ParameterUninitializedException(name);
  }
  return Parameter(name, it->second);
}

// Returns false both for an undeclared name and for one that is still unset, leaving parameter
// untouched.
bool Node::get_parameter(const std::string& name, Parameter& parameter) const
{
  const auto it = _parameters.find(name);
  if (it == _parameters.end() || it->second.get_type() == PARAMETER_NOT_SET) {
    return false;
  }
  parameter = Parameter(name, it->second);
  return true;
}

std::string Node::resolve(const std::string& topic_name) const
{
  return standin::resolve_topic(topic_name, _namespace, _fully_qualified_name);
}

std::size_t Node::count_publishers(const std::string& topic_name) const
{
  return standin::count_publishers(resolve(topic_name));
}

std::size_t Node::count_subscribers(const std::string& topic_name) const
{
  return standin::count_subscriptions(resolve(topic_name));
}

// ---------------------------------------------------------------------------------------------
// The in-process graph and the executor.

namespace standin
{

namespace
{

// Subscriptions are held weakly, so a destroyed one drops out on the next visit; publishers are
// raw pointers removed by unregister_publisher(). sequence gives each delivery an increasing
// number.
struct Graph
{
  std::vector<std::weak_ptr<SubscriptionEntry>> subscriptions;
  std::vector<PublisherEntry*> publishers;
  uint64_t sequence = 0;
};

Graph& graph()
{
  static Graph g;
  return g;
}

// Calls `visit` with every live subscription, in the order they were created, after forgetting
// those that have gone. Allocates nothing, so that a steady flow of messages does not.
template <typename Visit>
void for_each_live(Visit visit)
{
  // Callers must hold state().mutex, as every caller in this file does.
  auto& subs = graph().subscriptions;
  subs.erase(std::remove_if(subs.begin(), subs.end(),
                            [](const std::weak_ptr<SubscriptionEntry>& w) { return w.expired(); }),
             subs.end());
  for (const auto& w : subs) {
    if (auto s = w.lock()) {
      visit(s);
    }
  }
}

}  // namespace

void register_subscription(const std::shared_ptr<SubscriptionEntry>& entry)
{
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    graph().subscriptions.push_back(entry);
    // A transient-local subscription replays each retained message of every matching
    // transient-local publisher, oldest first, each under a fresh sequence number. A best-effort
    // publisher matches only a best-effort subscription.
    if (entry->transient_local) {
      for (const PublisherEntry* p : graph().publishers) {
        if (p->transient_local && p->topic == entry->topic && p->type == entry->type &&
            (!p->best_effort || entry->best_effort)) {
          for (const auto& message : p->retained) {
            entry->enqueue(message.get(), ++graph().sequence);
          }
        }
      }
    }
  }
  // Notified after the lock is released, so woken threads can take the mutex at once.
  state().work.notify_all();
}

// The graph keeps this raw pointer until unregister_publisher(), so the entry must unregister
// before it is destroyed.
void register_publisher(PublisherEntry* entry)
{
  std::lock_guard<std::mutex> lock(state().mutex);
  graph().publishers.push_back(entry);
}

void unregister_publisher(const PublisherEntry* entry)
{
  std::lock_guard<std::mutex> lock(state().mutex);
  auto& pubs = graph().publishers;
  pubs.erase(std::remove(pubs.begin(), pubs.end(), entry), pubs.end());
}

void deliver(PublisherEntry* publisher, const void* message, std::shared_ptr<const void> keep)
{
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // All subscriptions reached by one publish share one sequence number.
    const uint64_t sequence = ++graph().sequence;
    for_each_live([&](const std::shared_ptr<SubscriptionEntry>& s) {
      // A transient-local subscription and a volatile publisher do not match in ROS 2, nor a
      // reliable subscription and a best-effort publisher.
      if (s->topic == publisher->topic && s->type == publisher->type &&
          (publisher->transient_local || !s->transient_local) &&
          (!publisher->best_effort || s->best_effort)) {
        s->enqueue(message, sequence);
      }
    });
    // Only transient-local publishers given a non-null keep retain messages. retained is trimmed
    // from the front, so depth 1 keeps just the newest message.
    if (publisher->transient_local && keep) {
      publisher->retained.push_back(std::move(keep));
      while (publisher->retained.size() > publisher->depth) {
        publisher->retained.pop_front();
      }
    }
  }
  state().work.notify_all();
}

// Both counts match by resolved topic name only, ignoring type and QoS.
std::size_t count_subscriptions(const std::string& topic)
{
  std::lock_guard<std::mutex> lock(state().mutex);
  std::size_t n = 0;
  for_each_live([&](const std::shared_ptr<SubscriptionEntry>& s) { n += s->topic == topic ? 1 : 0; });
  return n;
}

std::size_t count_publishers(const std::string& topic)
{
  std::lock_guard<std::mutex> lock(state().mutex);
  return static_cast<std::size_t>(
    std::count_if(graph().publishers.begin(), graph().publishers.end(),
                  [&](const PublisherEntry* p) { return p->topic == topic; }));
}

std::size_t run_ready(const void* owner)
{
  // As rclcpp's executor does in spin_some(): one look at what is waiting, then every
  // subscription that had a message at that moment takes one, in the order the subscriptions were
  // created. Further queued messages wait for the next call, as does anything published meanwhile
  // (a callback that publishes to its own node), so spin_some() always returns.
  // Kept between calls (one list per thread, as spin_some() may run on several), so that its
  // capacity is reused; a callback that spins another node gets a list of its own.
  // A deque, so that growing it for a nested call leaves the outer call's list where it is.
  thread_local std::deque<std::vector<std::shared_ptr<SubscriptionEntry>>> lists;
  // The nesting depth on this thread; lists[depth] belongs to the call at that depth.
  thread_local std::size_t depth = 0;
  if (lists.size() <= depth) {
    lists.resize(depth + 1);
  }
  std::vector<std::shared_ptr<SubscriptionEntry>>& ready = lists[depth];
  ready.clear();
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    for_each_live([&](const std::shared_ptr<SubscriptionEntry>& s) {
      if (s->owner == owner && s->oldest() != UINT64_MAX) {
        ready.push_back(s);
      }
    });
  }
  ++depth;
  // Leave restores depth and empties the list even if a callback throws, releasing the shared_ptrs
  // it held.
  struct Leave
  {
    std::size_t& depth;
    std::vector<std::shared_ptr<SubscriptionEntry>>& list;
    ~Leave()
    {
      list.clear();
      --depth;
    }
  } leave{depth, ready};
  // Subscriptions are chosen under the lock, but callbacks run after it is released, so a callback
  // can publish or subscribe without blocking on state().mutex.
  std::size_t ran = 0;
  for (const auto& next : ready) {
    // Stops partway through the list once the context is shut down, for example by a signal
    // noticed after the previous callback.
    if (!g_valid.load()) {
      break;
    }
    next->execute_one();
    ++ran;
    handle_pending_signal();
  }
  return ran;
}

// Returns on notification, timeout or spurious wakeup alike; callers loop and re-check their
// condition.
void wait_for_work(int timeout_ms)
{
  std::unique_lock<std::mutex> lock(state().mutex);
  state().work.wait_for(lock, std::chrono::milliseconds(timeout_ms));
}

// Example: in namespace "/ns" for node "/ns/talker", "chatter" becomes "/ns/chatter", "~/out"
// becomes "/ns/talker/out", and "/abs" stays as it is.
std::string resolve_topic(const std::string& topic, const std::string& node_namespace,
                          const std::string& fully_qualified_node)
{
  const auto bad = [&](const std::string& why) {
    throw exceptions::InvalidTopicNameError("Invalid topic name: " + why + ":\n  '" + topic + "'");
  };
  if (topic.empty()) {
    bad("topic name must not be empty");
  }
  std::string name = topic;
  if (name[0] == '~') {
    name = fully_qualified_node + name.substr(1);
  } else if (name[0] != '/') {
    name = (node_namespace == "/" ? "" : node_namespace) + "/" + name;
  }
  if (name.back() == '/') {
    bad("topic name must not end with a forward slash");
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // The checks run on the expanded name, so a '~' anywhere but the start, or any '{', is
    // refused.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '/') {
      bad("topic name must not contain characters other than alphanumerics, '_', '~', '{', or '}'");
    }
    if (c == '/' && i + 1 < name.size()) {
      if (name[i + 1] == '/') {
        bad("topic name must not contain repeated forward slashes");
      }
      if (std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
        bad("topic name must not have a token that starts with a number");
      }
    }
  }
  return name;
}

}  // namespace standin

// Every timer is compared against the same now, so each runs at most once per call. A timer with a
// positive period created by a callback is visited in this pass but is not yet due.
std::size_t Node::run_due_timers()
{
  const auto now = std::chrono::steady_clock::now();
  std::size_t ran = 0;
  // By index: a callback may create another timer.
  for (std::size_t i = 0; i < _timers.size(); ++i) {
    if (const auto timer = _timers[i].lock()) {
      ran += timer->run_if_due(now) ? 1 : 0;
    }
  }
  // The node holds timers weakly, so those released by their owners drop out here.
  _timers.erase(std::remove_if(_timers.begin(), _timers.end(),
                               [](const std::weak_ptr<TimerBase>& t) { return t.expired(); }),
                _timers.end());
  return ran;
}

// Runs due timers first, then at most one message per ready subscription, and never waits.
void spin_some(Node::SharedPtr node_ptr)
{
  handle_pending_signal();
  if (!g_valid.load()) {
    throw exceptions::RCLError(kInvalidContext);
  }
  node_ptr->run_due_timers();
  standin::run_ready(node_ptr.get());
}

// Loops until ok() is false, checking every added node each round and waiting up to 20 ms only
// when no node had work. Unlike spin(), an invalid context just ends the loop instead of throwing.
void executors::StaticSingleThreadedExecutor::spin()
{
  handle_pending_signal();
  while (ok()) {
    std::size_t work = 0;
    for (const Node::SharedPtr& node : _nodes) {
      work += node->run_due_timers();
      work += standin::run_ready(node.get());
    }
    if (work == 0) {
      standin::wait_for_work(20);
    }
  }
}

// A publication or a shutdown wakes wait_for_work() early, but timers do not, so a timer callback
// can start up to about 20 ms late.
void spin(Node::SharedPtr node_ptr)
{
  handle_pending_signal();
  if (!g_valid.load()) {
    throw exceptions::RCLError(kInvalidContext);
  }
  while (ok()) {
    const std::size_t timers = node_ptr->run_due_timers();
    if (standin::run_ready(node_ptr.get()) + timers == 0) {
      standin::wait_for_work(20);
    }
  }
}

}  // namespace rclcpp

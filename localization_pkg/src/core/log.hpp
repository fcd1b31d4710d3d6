// Where the core's log lines go: the node's logger, or a tool's own report.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace localisation
{

enum class Level { debug, info, warn, error };

class Log
{
public:
  /// One line, formatted; `text` lives for the call only.
  virtual void write(Level level, const char* text) = 0;
  /// Whether lines of `level` go anywhere, so that a line nobody reads is not formatted.
  virtual bool enabled(Level level) const { return level != Level::debug; }

  /// printf-style; formats into a buffer on the stack, so that logging allocates nothing.
  void operator()(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)))
  {
    if (!enabled(level)) {
      return;
    }
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    write(level, text);
  }

protected:
  ~Log() = default;
};

}  // namespace localisation

// The process logger and the levelled logger factory.
//
// The process logger writes one line per message to standard error, each
// starting with the local time as "YYYY/MM/DD HH:MM:SS " unless the prefix is
// switched off (background runs, where the supervisor stamps lines itself).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(std::string_view msg);
// Logs one line and ends the process with status 1.
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void setLogPrefix(bool withTime);
// Replaces where lines go (tests); nullptr restores standard error. The sink
// receives each complete line including its trailing newline.
void setLogSink(std::function<void(std::string_view)> sink);
// Replaces what fatalf does after logging (tests); nullptr restores exit(1).
void setFatalHook(std::function<void()> hook);

enum class LogLevel { Trace = 0, Debug = 1, Warn = 2, Error = 3, Disabled = 4 };

class LeveledLogger {
 public:
  virtual ~LeveledLogger() = default;
  virtual void tracef(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void debugf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void warnf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void errorf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual bool enabled(LogLevel level) const = 0;
};

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual std::shared_ptr<LeveledLogger> newLogger(std::string_view scope) = 0;
};

// Lines go through the process logger as "<LEVEL> [scope] message"; the scope
// part is left out when the scope is empty. Messages below `threshold` are
// dropped.
std::shared_ptr<LoggerFactory> newDefaultLoggerFactory(LogLevel threshold);

}  // namespace qv

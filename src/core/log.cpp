/*
 * Turns messages into single log lines and hands each to an installed sink or, without one, to
 * standard error. Plain, formatted and leveled logging all end in emit, which adds the optional
 * time and the newline under one process-wide mutex. That mutex also guards the settings, so they
 * can be changed while other threads log. Leveled loggers come from a factory that passes its
 * threshold on to them, and they filter before any formatting is done.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/strfmt.hpp"

namespace qv {
namespace {

struct LogState {
  std::mutex mu;
  bool withTime = true;
  std::function<void(std::string_view)> sink;
  std::function<void()> fatalHook;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: tasks may log during exit
  return *s;
}

std::string timePrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The result is always local time and ends in a space, 20 characters for a four-digit year, so
  // it fits the buffer with its terminator.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void emit(std::string_view msg) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  std::string line;
  if (s.withTime) line = timePrefix();
  line.append(msg);
  // A message that already ends in a newline gets no second one; an empty message without the time
  // prefix becomes a blank line.
  if (line.empty() || line.back() != '\n') line += '\n';
  if (s.sink) {
    // The sink runs with the mutex held, so calls to it never overlap, but it must not log or
    // change log settings itself: the mutex is not recursive.
    s.sink(line);
    return;
  }
  // One write per line, so lines of concurrent tasks never interleave.
  const char* p = line.data();
  size_t left = line.size();
  // A short write resumes at the first unwritten byte; an error drops the rest of the line.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Warn: return "WARNING";
    case LogLevel::Error: return "ERROR";
    default: return "";
  }
}

class DefaultLogger final : public LeveledLogger {
 public:
  DefaultLogger(std::string scope, LogLevel threshold) : scope_(std::move(scope)), threshold_(threshold) {}
  void tracef(const char* fmt, ...) override {
    va_list ap;
    va_start(ap, fmt);
    out(LogLevel::Trace, fmt, ap);
    va_end(ap);
  }
  void debugf(const char* fmt, ...) override {
    va_list ap;
    va_start(ap, fmt);
    out(LogLevel::Debug, fmt, ap);
    va_end(ap);
  }
  void warnf(const char* fmt, ...) override {
    va_list ap;
    va_start(ap, fmt);
    out(LogLevel::Warn, fmt, ap);
    va_end(ap);
  }
  void errorf(const char* fmt, ...) override {
    va_list ap;
    va_start(ap, fmt);
    out(LogLevel::Error, fmt, ap);
    va_end(ap);
  }
  bool enabled(LogLevel level) const override { return level >= threshold_; }

 private:
  void out(LogLevel level, const char* fmt, va_list ap) {
    // Checked first, so a suppressed message costs no formatting. With scope "net", a passing
    // warning reads "[net] WARNING: text".
    if (!enabled(level)) return;
    std::string line;
    if (!scope_.empty()) line = "[" + scope_ + "] ";
    line += levelName(level);
    line += ": ";
    line += vstrprintf(fmt, ap);
    emit(line);
  }
  std::string scope_;
  LogLevel threshold_;
};

class DefaultFactory final : public LoggerFactory {
 public:
  explicit DefaultFactory(LogLevel t) : threshold_(t) {}
  std::shared_ptr<LeveledLogger> newLogger(std::string_view scope) override {
    return std::make_shared<DefaultLogger>(std::string(scope), threshold_);
  }

 private:
  LogLevel threshold_;
};

}  // namespace

void logLine(std::string_view msg) { emit(msg); }

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  emit(s);
}

void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  emit(s);
  std::function<void()> hook;
  {
    std::lock_guard lk(state().mu);
    // Copied under the lock but called after its release, so the hook can itself log without
    // deadlock.
    hook = state().fatalHook;
  }
  if (hook) hook();
  std::exit(1);
}

void setLogPrefix(bool withTime) {
  std::lock_guard lk(state().mu);
  state().withTime = withTime;
}

// An empty function restores standard error. Since emit holds the same mutex while calling the
// sink, the old one is no longer running once this returns.
void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(state().mu);
  state().sink = std::move(sink);
}

void setFatalHook(std::function<void()> hook) {
  std::lock_guard lk(state().mu);
  state().fatalHook = std::move(hook);
}

std::shared_ptr<LoggerFactory> newDefaultLoggerFactory(LogLevel threshold) {
  return std::make_shared<DefaultFactory>(threshold);
}

}  // namespace qv

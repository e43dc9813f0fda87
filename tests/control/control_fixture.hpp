// Fixtures of the control server, watchdog and tunnel HTTP client tests: a
// tunnel over an in-memory pipe (the agent's multiplexer client session and
// the service's server session), the service's side of HTTP over it, an
// exit recorder and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/pipe.hpp"
#include "mux/session.hpp"
#include "net/http_client.hpp"

namespace qv::ctltest {

using namespace std::chrono_literals;

// Waits (in real time) until pred() holds; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Log lines without prefix, for the lifetime of the object.
class LogLines {
 public:
  LogLines() {
    setLogPrefix(false);
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
    });
  }
  ~LogLines() {
    setLogSink(nullptr);
    setLogPrefix(true);
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool has(const std::string& line) const { return count(line) > 0; }
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = 5000ms) const {
    return eventually([&] { return has(line); }, limit);
  }
  // Lines that start with `prefix`.
  std::vector<std::string> startingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : all())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records the status an injected exit was called with.
class ExitRecorder {
 public:
  std::function<void(int)> fn() {
    return [this](int status) {
      std::lock_guard lk(mu_);
      statuses_.push_back(status);
    };
  }
  std::vector<int> statuses() const {
    std::lock_guard lk(mu_);
    return statuses_;
  }
  bool waitForCall(std::chrono::milliseconds limit = 5000ms) const {
    return eventually([&] { return !statuses().empty(); }, limit);
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> statuses_;
};

// The agent's tunnel session and the service's end of it.
struct TunnelPair {
  std::shared_ptr<mux::Session> agent;
  std::shared_ptr<mux::Session> service;

  explicit TunnelPair(std::shared_ptr<Clock> clock = realClock()) {
    auto [a, s] = makePipe(256 * 1024, clock);
    agent = mux::Session::client(a, {}, clock);
    service = mux::Session::server(s, {}, clock);
  }
  ~TunnelPair() {
    (void)agent->close();
    (void)service->close();
  }
};

// The service's HTTP client towards the agent: every connection a stream
// that the service opens.
inline std::shared_ptr<net::HTTPClient> serviceClient(const std::shared_ptr<mux::Session>& service) {
  net::HTTPTransportOptions t;
  t.dial = [service](const net::DialTarget&, const ContextPtr&) -> Result<ConnPtr> {
    auto st = service->openStream();
    if (!st) return fail(st.error());
    return ConnPtr(*st);
  };
  net::HTTPClientOptions o;
  o.timeout = 10s;
  return std::make_shared<net::HTTPClient>(std::make_shared<net::HTTPTransport>(t), o);
}

// The service's side of the agent's own requests: accepts the streams that
// the agent opens and treats each request on them as `action` says.
class ServiceResponder {
 public:
  enum class Action {
    answer,  // the response set with setAnswer, keep-alive
    drop,    // close the stream without answering
    silent,  // never answer (the stream stays open until the agent closes it)
  };
  struct Seen {
    uint32_t streamId;
    std::string head;  // request line and header fields
  };

  explicit ServiceResponder(std::shared_ptr<mux::Session> service) : service_(std::move(service)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ServiceResponder() {
    (void)service_->close();
    {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(streamTasks_);
    }
    for (auto& t : ts) t.join();
  }

  void setAction(Action a) {
    std::lock_guard lk(mu_);
    action_ = a;
  }
  // The raw response written for Action::answer.
  void setAnswer(std::string raw) {
    std::lock_guard lk(mu_);
    answer_ = std::move(raw);
  }
  // Holds every answer until this many requests have arrived (0: off).
  void holdUntilWaiting(size_t n) {
    std::lock_guard lk(mu_);
    holdUntil_ = n;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t answered() const {
    std::lock_guard lk(mu_);
    return answered_;
  }

  static std::string response(int status, const std::string& reason, const std::string& body,
                              const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto st = service_->acceptStream();
      if (!st) return;
      std::lock_guard lk(mu_);
      streamTasks_.emplace_back([this, s = *st] { serveStream(s); });
    }
  }

  void serveStream(const mux::StreamPtr& s) {
    std::string buf;
    uint8_t chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto n = s->read(chunk);
        if (!n) {
          s->close();
          return;
        }
        buf.append(reinterpret_cast<const char*>(chunk), *n);
      }
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);  // the agent's requests here carry no body
      Action a;
      std::string answer;
      {
        std::unique_lock lk(mu_);
        seen_.push_back({s->id(), head});
        arrived_++;
        cv_.notify_all();
        cv_.wait(lk, [&] { return holdUntil_ == 0 || arrived_ >= holdUntil_ || service_->isClosed(); });
        a = action_;
        answer = answer_;
      }
      if (a == Action::answer) {
        bool ok = static_cast<bool>(writeString(*s, answer));
        std::lock_guard lk(mu_);
        answered_++;
        if (!ok) return;
        continue;
      }
      if (a == Action::drop) {
        s->close();
        return;
      }
      // Silent: wait for the agent to give up on the stream.
      while (s->read(chunk)) {
      }
      s->close();
      return;
    }
  }

  std::shared_ptr<mux::Session> service_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Action action_ = Action::answer;
  std::string answer_ = response(200, "OK", "ok");
  size_t holdUntil_ = 0;
  size_t arrived_ = 0;
  size_t answered_ = 0;
  std::vector<Seen> seen_;
  std::thread acceptor_;
  std::vector<std::thread> streamTasks_;
};

}  // namespace qv::ctltest

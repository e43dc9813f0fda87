// A small synchronous HTTP/1.1 server over any listener of connections
// (TCP, multiplexer streams, ...): requests in turn on each connection, with
// the usual read/header/write/idle limits. Connections are served either on
// a task each, or from a small pool of tasks: then a connection that can tell
// when it has data (ReadinessConn) holds no task while it waits for a
// request head, only a few KB of state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "core/conn.hpp"
#include "core/context.hpp"
#include "core/task.hpp"
#include "core/tcp.hpp"
#include "net/http.hpp"
#include "net/tls.hpp"

namespace qv::net {

// "http: Server closed": serve() after shutdown()/close().
extern const ErrorKind ErrServerClosed;
// A streamed body's write after its end ("http: write after the end of a
// streamed body").
extern const ErrorKind ErrBodyEnded;

// A source of accepted connections.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; fails once the listener is closed or
  // broken (the error ends serve()).
  virtual Result<ConnPtr> accept() = 0;
  virtual void close() = 0;
  virtual Addr addr() const { return {}; }
};
using ListenerPtr = std::shared_ptr<Listener>;

// A Listener over a TCPListener (shares ownership).
ListenerPtr tcpListener(std::shared_ptr<TCPListener> l);
// A Listener whose connections are TLS server sessions over those of
// `inner` (the handshake runs on the connection's own task, at its first
// read).
ListenerPtr tlsListener(ListenerPtr inner, std::shared_ptr<const TLSContext> ctx);
// A Listener from functions (accept, close).
ListenerPtr funcListener(std::function<Result<ConnPtr>()> accept, std::function<void()> close);

// Handles one request; the returned response is written back. Exceptions
// become "500 Internal Server Error" and end the connection. A response's
// hijack function runs on the connection's task (with a pool: on a task of
// its own) and counts as part of it: the server's destructor waits for it to
// return. A response's stream function runs the same way, after the head
// was written; its connection stays the server's (close() ends it).
using HTTPHandler = std::function<Response(Request& req)>;

struct HTTPServerOptions {
  // Reading a whole request (header and body); 0: none.
  Duration readTimeout = 0s;
  // Reading the request header; 0: readTimeout.
  Duration readHeaderTimeout = 0s;
  // From the end of the request header to the end of the response; 0: none.
  Duration writeTimeout = 0s;
  // Waiting for the next request on a kept-alive connection; 0: readTimeout.
  Duration idleTimeout = 0s;
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = 16 << 20;
  // Deadlines are computed on this clock (the connections' clock).
  std::shared_ptr<Clock> clock = realClock();
  // Serve from a pool of at most this many tasks for requests, plus one that
  // watches the quiet connections and reads request heads; 0: a task per
  // connection. The pool starts with one worker at the first connection and
  // grows only while requests wait for a worker.
  size_t workers = 0;
  // A worker beyond the first that has waited this long for a request ends
  // (real time); 0: workers stay.
  Duration workerIdleExit = 60s;
  // With a pool: requests in progress at most, from a complete head to the
  // end of the answer (of the hijack or stream function, when there is one),
  // those waiting for a pool task included. One more gets "503 Service
  // Unavailable" and its connection is closed. 0: no limit.
  size_t maxRequests = 0;
  // Starts the server's tasks; empty: startDetachedTask. A refused start
  // never ends the process: the connection concerned is answered 503 (or
  // closed, once it is hijacked) and serving goes on.
  TaskStarter startTask;
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPHandler handler, HTTPServerOptions opts = {});
  // Closes everything (as close()) and waits for the connection tasks.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Accepts and serves until the listener fails (its error is returned) or
  // the server is shut down (ErrServerClosed). Each connection runs on a
  // task of its own.
  Error serve(ListenerPtr listener);

  // Closes the listeners, then waits until every connection is idle
  // (between requests; those are closed) or ctx ends (its error).
  Error shutdown(const ContextPtr& ctx);
  // Closes the listeners and every connection at once.
  void close();

  // Connections currently open (tests).
  size_t connectionCount() const;
  // Of those, the ones waiting for a request head without a task (tests).
  size_t parkedCount() const;
  // Requests in progress (tests).
  size_t requestsInProgress() const;
  // Pool tasks running (tests).
  size_t poolTasks() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qv::net

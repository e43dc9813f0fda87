// A pushed table (the BGP session table, the IX peer list) fed through its
// request handler as the control server would call it, in three ways the
// first input byte picks:
//
//   0  the rest is the plain body;
//   1  the rest is the JSON, gzipped here and sent with "is-gzip": the
//      outcome must be exactly the plain one's;
//   2  the rest is the body as it stands, sent with "is-gzip" (a damaged,
//      truncated or not-gzip stream).
//
// In every case the answer is 200 with an empty body or 500 with a one-line
// error; on 200 the stored table reads back from its own JSON unchanged,
// on anything else (and on a gzip header that does not read) the stored
// table is the one from before. Handler log lines are swallowed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "control/push_body.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/snapshot.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"

namespace qv::fuzz {

inline void quietLogs() {
  static const bool once = [] {
    setLogSink([](std::string_view) {});
    return true;
  }();
  (void)once;
}

struct PushOutcome {
  int status = 0;
  std::string body;
  bool replaced = false;
  std::string table;  // the stored table as JSON
};

template <class T, class Handler>
PushOutcome pushOnce(Snapshot<T>& table, Handler handler, std::string body, bool gzip) {
  // A table of our own before each push: "replaced" then means the handler
  // stored another one, whatever its content.
  table.store(std::make_shared<const T>());
  auto before = table.load();
  net::Request req;
  req.method = "POST";
  req.url = "/push";
  if (gzip) req.headers.set("is-gzip", "1");
  req.body = std::move(body);
  net::Response resp = handler(req);
  auto after = table.load();
  PushOutcome out{resp.status, resp.body, after != before, json::encode(*after)};
  if (out.status == 200) {
    if (!out.body.empty()) std::abort();
  } else {
    if (out.status != 500 || out.replaced) std::abort();
    // One line: the error's text and a newline.
    if (out.body.size() < 2 || out.body.back() != '\n' || out.body.find('\n') != out.body.size() - 1)
      std::abort();
  }
  if (out.replaced) {
    T again;
    if (json::decode(out.table, again)) std::abort();
    if (json::encode(again) != out.table) std::abort();
  }
  return out;
}

template <class T, class Handler>
int fuzzPush(Snapshot<T>& table, Handler handler, const uint8_t* data, size_t size) {
  quietLogs();
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 2) {
    PushOutcome got = pushOnce(table, handler, body, true);
    // A body whose gzip header does not read changes nothing and says nothing.
    if (checkGzipHeader(body) && (got.status != 200 || got.replaced)) std::abort();
    return 0;
  }
  PushOutcome plain = pushOnce(table, handler, body, false);
  // Plain JSON either replaces the table or is refused with 500.
  if ((plain.status == 200) != plain.replaced) std::abort();
  if (mode == 1) {
    PushOutcome zipped = pushOnce(table, handler, net::gzipCompress(body), true);
    if (zipped.status != plain.status || zipped.body != plain.body || zipped.replaced != plain.replaced ||
        zipped.table != plain.table)
      std::abort();
  }
  return 0;
}

}  // namespace qv::fuzz

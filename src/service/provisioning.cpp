/*
 * Links a fresh agent to an account over the web API and passes the resulting identity to an agent
 * waiting in the background. provisionFreshInstance pings the service, posts a new UUID to obtain
 * a token and a link, then polls with that token until an answer has Done set or the linking
 * window has passed. Tickers paces this wait by merging two timers into one blocking call. After
 * that handOff sends the config as JSON over a socket, and awaitProvioningConfigOverUnix is the
 * receiving end that decodes it and gives it to the save callback.
 */
#include "service/provisioning.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "core/strfmt.hpp"
#include "service/handoff.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace qv {

const ErrorKind errCannotReach{"cannot reach quorvane"};
const ErrorKind errVersionTooOld{"this version of quorvane agent is too old to be setup. Please upgrade your agent"};
const ErrorKind errProvisioningClosed{"quorvane is unable to provision new clients right now, please try later"};
const ErrorKind errStartProvisioning{"failed to start provisoning"};
const ErrorKind errReadProvisioning{"failed to read provisoning data"};
const ErrorKind errParseProvisioning{"failed to parse provisoning data"};
const ErrorKind errServiceSays{"quorvane says"};
const ErrorKind errProvisioningTimeout{"provisioning attempt timed out"};
const ErrorKind errNoToken{"unable to provision this time, try again later"};

namespace {

// Lies outside the 100 to 599 range of standard HTTP statuses, so no ordinary answer can be
// mistaken for it.
constexpr int kStatusTooOld = 666;
constexpr int kStatusReady = 202;

std::string hostName() {
  char buf[256] = {0};
  // The last byte is kept out of reach, so the zeroed buffer stays terminated even when the name
  // fills it. On failure the name is empty and provisioning goes on without one.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The two repeating timers of the wait for the user, on the given clock.
// Each tick is remembered until taken (at most one of each kind pending, as
// a ticker drops ticks nobody collects).
class Tickers {
 public:
  enum class Tick { Poll, Reminder };

  Tickers(std::shared_ptr<Clock> clock, Duration poll, Duration reminder)
      : st_(std::make_shared<State>()), clock_(std::move(clock)) {
    arm(st_, clock_, Tick::Poll, poll);
    arm(st_, clock_, Tick::Reminder, reminder);
  }
  ~Tickers() {
    // Setting the flag under the lock means a callback that takes the lock later neither records a
    // tick nor arms another timer.
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    for (auto& h : st_->handles) h.cancel();
  }

  Tick wait() {
    std::unique_lock lk(st_->mu);
    // There is no deadline here, so only a tick ends the wait. One call clears one flag; if both
    // are set, the other is returned by the next call.
    clock_->waitUntil(st_->cv, lk, kNoDeadline, [&] { return st_->poll || st_->reminder; });
    // A reminder first: a poll that lasts a poll interval (a name server
    // that does not answer) finds the next poll tick waiting every time, and
    // the reminder, which checks the deadline, would wait for ever. A
    // reminder is a log line once a minute, so the polls lose nothing.
    if (st_->reminder) {
      st_->reminder = false;
      return Tick::Reminder;
    }
    st_->poll = false;
    return Tick::Poll;
  }

 private:
  // Held through a shared pointer apart from Tickers, because a timer callback may still be
  // running while Tickers is destroyed.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool poll = false, reminder = false, stopped = false;
    TimerHandle handles[2];
  };

  static void arm(const std::shared_ptr<State>& st, const std::shared_ptr<Clock>& clock, Tick kind, Duration d) {
    // The callback holds the state weakly, so a tick that fires after Tickers is gone finds
    // nothing and the chain of timers ends.
    std::weak_ptr<State> weak = st;
    auto h = clock->after(d, [weak, clock, kind, d] {
      auto s = weak.lock();
      if (!s) return;
      {
        // This lock must be released before arm is called below, since arm takes the same mutex.
        std::lock_guard lk(s->mu);
        if (s->stopped) return;
        (kind == Tick::Poll ? s->poll : s->reminder) = true;
        s->cv.notify_all();
      }
      // Each timer fires once and arms its successor here, so the next interval counts from when
      // this callback ran.
      arm(s, clock, kind, d);
    });
    std::lock_guard lk(st->mu);
    // The destructor may have run between the callback's own check and this point. It could not
    // cancel a handle that was not stored yet, so the new timer is cancelled here.
    if (st->stopped) {
      h.cancel();
      return;
    }
    st->handles[kind == Tick::Poll ? 0 : 1] = h;
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<Clock> clock_;
};

// Reports the outcome only in the log: provisioning counts as successful whether or not a
// background agent took the config.
void handOff(const LocalConfig& cfg, const ProvisioningEnv& env) {
  const std::string& path = env.handoffSocketPath;
  uid_t peer = 0;
  HandoffResult r = sendHandoff(path, json::encode(cfg) + "\n", env.serviceHome, &peer);
  switch (r) {
    // Only this outcome removes the socket path; the others leave it in place.
    case HandoffResult::Sent:
      ::unlink(path.c_str());
      [[fallthrough]];
    case HandoffResult::WriteFailed:
      logf("Sent config to the running agent process");
      return;
    // Falls through, so the user also gets the advice on moving the config by hand.
    case HandoffResult::Untrusted:
      logf("The process listening on %s runs as user id %u, which is not trusted with this agent's token",
           path.c_str(), static_cast<unsigned>(peer));
      [[fallthrough]];
    case HandoffResult::NotConnected:
      logf("Could not send config to the running background process.");
      logf("You may need to move the config in $HOME/.config/quorvane/quorvaneagent.conf to the agents home "
           "directory. The path you might be looking for is "
           "/var/lib/quorvane/.config/quorvane/quorvaneagent.conf");
      return;
    case HandoffResult::NoListener:
      return;
  }
}

}  // namespace

std::string describeForLog(const provisionResponce& r) {
  return strprintf("provisionResponce{Error:%s, AuthToken:%s, LinkingURL:%s, Done:%s}", quoted(r.Error).c_str(),
                   quoted("").c_str(), quoted(r.LinkingURL).c_str(), r.Done ? "true" : "false");
}

std::string newRandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) fatalf("cannot read random bytes for a UUID");
  // These two lines set the version and variant bits: a random 0xff becomes 0x4f here and 0xbf in
  // byte 8. The third group therefore starts with 4 and the fourth with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = hexString(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// cfg.UUID is replaced before the token request, so a later failure leaves a new UUID in cfg,
// while cfg.AuthToken is written only after the user has linked the agent. Storing cfg is left to
// the caller.
Error provisionFreshInstance(LocalConfig& cfg, const ProvisioningEnv& envIn) {
  ProvisioningEnv env = envIn;
  const auto& s = serviceSettings();
  if (!env.client) env.client = defaultHttpClient();
  if (!env.clock) env.clock = realClock();
  if (env.handoffSocketPath.empty()) env.handoffSocketPath = s.handoffSocketPath;
  if (env.serviceHome.empty()) env.serviceHome = s.serviceHome;
  // A zero or negative duration counts as not set, here and in the next two lines.
  if (env.pollInterval <= Duration::zero()) env.pollInterval = s.pollInterval;
  if (env.reminderInterval <= Duration::zero()) env.reminderInterval = s.reminderInterval;
  if (env.linkingWindow <= Duration::zero()) env.linkingWindow = s.linkingWindow;
  if (!env.newUUID) env.newUUID = newRandomUUID;
  auto& client = *env.client;
  // Joined without a separator, so siteURL has to end in a slash.
  const std::string provisionURL = env.siteURL + "agent/v1/provision";

  // 1-2: is the service taking new agents, and this version?
  auto pong = callWebAPI(client, "GET", provisionURL + "?ping");
  if (!pong) return Error::wrap(errCannotReach, pong.error());
  if (pong->status == kStatusTooOld) return errVersionTooOld;
  // Anything but 202 is a refusal, even 200. The status is added to the text, so a 503 ends in
  // "please try later (503)".
  if (pong->status != kStatusReady) {
    return Error::withText(errProvisioningClosed, strprintf("%s (%d)", errProvisioningClosed.text, pong->status));
  }

  // 3-6: ask for a token and a linking URL.
  cfg.UUID = env.newUUID();
  provisionRequest preq{hostName(), Version, cfg.UUID, ""};
  auto first = callWebAPI(client, "POST", provisionURL, json::encode(preq));
  if (!first) return webAPIError(first.error(), errStartProvisioning, errReadProvisioning);
  provisionResponce pr;
  Error decodeErr = json::decode(first->body, pr);
  if (decodeErr) return Error::wrap(errParseProvisioning, decodeErr);
  // Missing fields matter only when there is no refusal text; a refusal normally lacks them and is
  // reported by the check that follows.
  if (pr.Error.empty() && (pr.AuthToken.empty() || pr.LinkingURL.empty())) {
    // Well-formed but incomplete: the message carries no cause (Go's "%v" of a nil error).
    return Error::withDetail(errParseProvisioning, "<nil>");
  }
  if (!pr.Error.empty()) return Error::withDetail(errServiceSays, pr.Error);
  const std::string token = pr.AuthToken;

  // 7-9: show the link and wait for the user.
  const TimePoint deadline = env.clock->now() + env.linkingWindow;
  logf("To link this agent to your quorvane account, please go to:");
  logf("%s", pr.LinkingURL.c_str());
  logf("and setup this agent, You must do this within 15 minutes.");
  {
    // The scope ends the timers on every way out of the loop, and before the hand-off starts.
    Tickers tickers(env.clock, env.pollInterval, env.reminderInterval);
    // Polls repeat the first request with the token filled in, so host name, version and UUID stay
    // the same.
    preq.AuthToken = token;
    for (;;) {
      if (env.debugProvisioning) logf("polling");
      // Both timers start with a full interval, so the first poll goes out one poll interval after
      // the link is shown.
      if (tickers.wait() == Tickers::Tick::Poll) {
        auto poll = callWebAPI(client, "POST", provisionURL, json::encode(preq));
        // A failed poll never ends the attempt; the next tick tries again until the deadline.
        if (!poll) {
          if (net::isBodyReadError(poll.error())) {
            logf("poll read failed %s", poll.error().message().c_str());
          } else if (env.debugProvisioning) {
            logf("poll failed %s", poll.error().message().c_str());
          }
          continue;
        }
        provisionResponce polled;
        if (Error e = json::decode(poll->body, polled)) {
          logf("poll unmarshal failed %s", e.message().c_str());
          continue;
        }
        if (polled.Done) break;
        if (env.debugProvisioning) logf("%s", describeForLog(polled).c_str());
      } else {
        double minutesLeft = std::chrono::duration<double>(deadline - env.clock->now()).count() / 60.0;
        // Rounds a part minute up: 13.9 minutes left is cut to 13 and shown as 14.
        logf("You have %lld minutes left to link this agent", static_cast<long long>(std::trunc(minutesLeft)) + 1);
        // The deadline is checked only on reminders, so a timeout can come up to about one
        // reminder interval late, or later if a poll is blocking.
        if (deadline - env.clock->now() < Duration::zero()) return errProvisioningTimeout;
      }
    }
  }

  // 10-12: keep the first response's token and hand it on.
  cfg.AuthToken = token;
  logf("done");
  if (cfg.AuthToken.empty()) return errNoToken;
  handOff(cfg, env);
  return {};
}

void awaitProvioningConfigOverUnix(const ContextPtr& ctx, const std::string& path,
                                   const std::function<Error(const LocalConfig&)>& save) {
  Error e = serveHandoff(path, ctx, [&](std::string_view message, uid_t sender) {
    LocalConfig cfg;
    // handOff ends its JSON with a newline; decoding stops at the first value, so that tail does
    // no harm.
    if (json::decode(message, cfg, json::DecodeOptions{.firstValueOnly = true})) {
      logf("Ignoring an unreadable provisioning config from user id %u", static_cast<unsigned>(sender));
      return;
    }
    // A config without a token could not identify the agent, so it is dropped before it can
    // replace a stored one.
    if (cfg.AuthToken.empty()) {
      logf("Ignoring a provisioning config without a token from user id %u", static_cast<unsigned>(sender));
      return;
    }
    logf("Received a provisioning config from user id %u", static_cast<unsigned>(sender));
    save(cfg);
  });
  if (e) logf("cannot listen for provioning configs, you may need to manually setup this agent: %s", e.message().c_str());
}

}  // namespace qv

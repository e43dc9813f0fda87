/*
 * Joins the tunnel service, the web API and a control socket into one running lab, and holds the
 * client side of that socket too. Lab::start brings the tunnel up first, because the web API hands
 * out its addresses and CA, and starts the control thread last. A command travels from
 * sendLabCommandStreamed to serveControl, which passes a two-word "get" to streamGet and the rest
 * to command; both work on tunnel_. The namespace functions affect the calling thread and what it
 * starts later, so they belong before Lab::start.
 */
#include "standin/lab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bgp/bgp_open.hpp"
#include "core/strfmt.hpp"
#include "net/http_client.hpp"
#include "standin/proxy_tcp_client.hpp"

namespace qv::standin {

namespace {

const ErrorKind errLab("stand-in lab");

// Reads errno, so call it straight after the failed call, before a close or other call can change
// the value.
Error sysErr(const std::string& what) { return Error::withDetail(errLab, what + ": " + std::strerror(errno)); }

// Runs argv without a shell; the child inherits the calling thread's
// namespaces.
int run(const std::vector<std::string>& argv) {
  // Returns the exit status, 127 when the program could not be executed, and -1 when fork failed
  // or a signal ended the child.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // _exit rather than exit, so the child neither runs the parent's exit handlers nor flushes its
    // copy of the parent's stdio buffers.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Reads until end of file, so the other side has to shut down its sending direction or this waits
// on.
Error readAll(int fd, std::string& out, size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysErr("read");
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
    // Checked after appending, so out can run past the limit by up to one 4096-byte piece before
    // the error is returned.
    if (out.size() > limit) return Error::withDetail(errLab, "message too long");
  }
}

bool writeAllFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure as well; otherwise a write that makes no progress would loop forever.
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A body as text when it is text; binary data (the router's first bytes in a
// relay-token request) by its size and, when it starts with a BGP message,
// that message's type.
std::string bodyText(const std::string& body) {
  bool text = std::all_of(body.begin(), body.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t';
  });
  // An empty body counts as text and gives an empty quoted string. A byte of 0x80 or above makes
  // the body binary, so UTF-8 with accented letters is shown by its size only.
  if (text) return quoted(body.substr(0, 200));
  std::string what;
  // A BGP header is 16 bytes of 0xff, a two-byte length and the type at index 18. Finding the
  // first other byte at exactly 16 works because a BGP message is at most 4096 bytes long, or
  // 65535 when extended, and the usual length's high byte is 0x10 or less.
  if (body.size() >= bgp::kHeaderLen && body.find_first_not_of('\xff') == 16) {
    switch (static_cast<uint8_t>(body[18])) {
      case bgp::kMsgOpen: what = ", starting with a BGP OPEN"; break;
      case bgp::kMsgUpdate: what = ", starting with a BGP UPDATE"; break;
      case bgp::kMsgNotification: what = ", starting with a BGP NOTIFICATION"; break;
      case bgp::kMsgKeepalive: what = ", starting with a BGP KEEPALIVE"; break;
      default: what = ", starting with a BGP message"; break;
    }
  }
  return strprintf("(%zu bytes of binary data%s)", body.size(), what.c_str());
}

// Extra request header lines of a "get" ("Name: value" each).
net::Headers headerLines(const std::string& body) {
  net::Headers h;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    auto colon = l.find(':');
    // Lines without a colon or without a name are skipped silently. "X-A: 1\r" gives the name
    // "X-A" and the value "1".
    if (colon == std::string::npos || colon == 0) continue;
    std::string value = l.substr(colon + 1);
    // For a value of blanks only the search finds nothing and returns npos, so the erase empties
    // the string.
    value.erase(0, value.find_first_not_of(" \t"));
    h.add(l.substr(0, colon), value);
  }
  return h;
}

// Puts the status on a line of its own and makes sure the answer ends in a newline: status 200
// with body "ok" gives "200\nok\n", and an empty body gives just "200\n".
std::string answer(const Result<net::Response>& r) {
  if (!r) return "error: " + r.error().message() + "\n";
  std::string s = std::to_string(r->status) + "\n" + r->body;
  if (s.empty() || s.back() != '\n') s += "\n";
  return s;
}

}  // namespace

Error setupLabNetwork() {
  // Moves only the calling thread. Children from run() and threads it creates later inherit the
  // namespace, while threads that already exist stay where they were.
  if (::unshare(CLONE_NEWNET) != 0) return sysErr("unshare(CLONE_NEWNET)");
  // Order matters: a new namespace starts with loopback down, and the pair must exist before it
  // can take addresses. "nodad" skips duplicate address detection, during which an IPv6 address is
  // still tentative and cannot normally be bound.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "qvlab0", "type", "veth", "peer", "name", "qvlab1"},
      {"ip", "addr", "add", std::string(kLabRelayIPv4) + "/24", "dev", "qvlab0"},
      {"ip", "addr", "add", std::string(kLabPeerIPv4) + "/24", "dev", "qvlab1"},
      {"ip", "-6", "addr", "add", std::string(kLabRelayIPv6) + "/64", "dev", "qvlab0", "nodad"},
      {"ip", "-6", "addr", "add", std::string(kLabPeerIPv6) + "/64", "dev", "qvlab1", "nodad"},
      {"ip", "link", "set", "qvlab0", "up"},
      {"ip", "link", "set", "qvlab1", "up"},
  };
  for (const auto& s : steps) {
    // Stops at the first failing step; what earlier steps set up stays in the namespace.
    if (run(s) != 0) {
      std::string cmd;
      for (const auto& w : s) cmd += (cmd.empty() ? "" : " ") + w;
      return Error::withDetail(errLab, "failed: " + cmd);
    }
  }
  return {};
}

Error privateTmp(const std::vector<std::string>& keep) {
  if (::unshare(CLONE_NEWNS) != 0) return sysErr("unshare(CLONE_NEWNS)");
  // Mounts are often shared between namespaces. Without this the tmpfs mounted below could
  // propagate back and cover /tmp for the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sysErr("make / private");
  // Only folders below /tmp need carrying over, and a folder inside another
  // kept one comes along with it.
  std::vector<std::string> below;
  // The trailing slash in the test keeps out "/tmpdata", and also "/tmp" itself.
  for (const auto& k : keep)
    if (k.rfind("/tmp/", 0) == 0) below.push_back(k);
  // Sorting puts a folder ahead of those inside it, and duplicates side by side. From "/tmp/a/b",
  // "/tmp/c" and "/tmp/a" the loop below then opens "/tmp/a" and "/tmp/c", and skips "/tmp/a/b".
  std::sort(below.begin(), below.end());
  std::vector<std::pair<std::string, int>> kept;
  // Each return from here on goes through done, so the folder handles get closed. An error passed
  // in already holds its text, so the closes cannot disturb errno for it.
  auto done = [&](Error e) {
    for (auto& [path, fd] : kept) ::close(fd);
    return e;
  };
  for (const auto& k : below) {
    if (!kept.empty() && k.rfind(kept.back().first + "/", 0) == 0) continue;
    if (!kept.empty() && k == kept.back().first) continue;
    // Opened inside the new namespace (a bind source must belong to it),
    // before the fresh /tmp hides it.
    int fd = ::open(k.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return done(sysErr("open " + k));
    kept.emplace_back(k, fd);
  }
  // From here the old folders can no longer be reached by path, only through the descriptors in
  // kept.
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return done(sysErr("mount /tmp"));
  for (const auto& [path, fd] : kept) {
    // Recreate the path inside the fresh /tmp and bind the old folder there.
    for (size_t pos = 1; pos != std::string::npos;) {
      // For "/tmp/a/b" pos becomes 4, then 6, then npos, which creates "/tmp", "/tmp/a" and the
      // full path in turn. Failures are ignored, since "/tmp" is there already; a folder that is
      // really missing makes the mount below fail.
      pos = path.find('/', pos + 1);
      ::mkdir(path.substr(0, pos).c_str(), 0700);
    }
    // This link leads to the opened folder itself and not to its path, so it still reaches what
    // the tmpfs covers.
    std::string src = "/proc/self/fd/" + std::to_string(fd);
    if (::mount(src.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return done(sysErr("bind " + path));
  }
  return done({});
}

Result<std::unique_ptr<Lab>> Lab::start(LabOptions opts) {
  // Plain new because the constructor is private and out of make_unique's reach. On an early
  // return the destructor runs stop(), which skips the parts that were not started.
  std::unique_ptr<Lab> lab(new Lab());
  lab->opts_ = std::move(opts);
  if (lab->opts_.dir.empty()) return fail(Error::withDetail(errLab, "no state folder"));
  ::mkdir(lab->opts_.dir.c_str(), 0700);

  TunnelOptions to;
  to.tcpListen = joinHostPort(lab->opts_.relayIP, lab->opts_.tcpPort);
  if (lab->opts_.wss) to.wssListen = joinHostPort(lab->opts_.relayIP, lab->opts_.wssPort);
  // The callback and the control thread outlive this call. They can hold the raw pointer because
  // the Lab stays at its address when the unique_ptr is handed over.
  Lab* self = lab.get();
  // Identities that started a session with the web API, or were provisioned.
  to.knows = [self](const std::string& uuid, const std::string& token) {
    std::lock_guard lk(self->webMu_);
    // The tunnel may ask before the web API is in place; no session can have started by then, so
    // the identity is unknown.
    if (!self->web_) return false;
    for (const auto& s : self->web_->sessions())
      if (s.uuid == uuid && s.authToken == token) return true;
    for (const auto& p : self->web_->provisions())
      if (p.uuid == uuid && p.token == token) return true;
    return false;
  };
  // Comes before the web API because a port of 0 means any: the address to announce is known only
  // once the tunnel is up, and so is its CA.
  auto tunnel = TunnelService::start(to);
  if (!tunnel) return fail(tunnel.error());
  lab->tunnel_ = std::move(*tunnel);

  Options wo;
  wo.listen = lab->opts_.webListen;
  wo.caFile = lab->caFile();
  // The second value marks a relay as weird: false for the lab's own two, true for those from
  // weirdRelays.
  wo.behaviour.relays.emplace_back("tcp://" + lab->tunnel_->tcpAddress(), false);
  if (lab->opts_.wss) wo.behaviour.relays.emplace_back("wss://" + lab->tunnel_->wssAddress() + "/relay", false);
  for (const auto& w : lab->opts_.weirdRelays) wo.behaviour.relays.emplace_back(w, true);
  wo.behaviour.caCerts = {lab->tunnel_->caPEM()};
  wo.behaviour.features = lab->opts_.features;
  auto web = Standin::start(wo);
  if (!web) return fail(web.error());
  {
    // Pairs with the lock in the knows callback, which can run on another thread at this moment.
    std::lock_guard lk(lab->webMu_);
    lab->web_ = std::move(*web);
  }

  if (lab->opts_.controlSocket) {
    // A socket file left by an earlier run would make bind fail, so it is removed first.
    std::string path = lab->controlSocket();
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return fail(Error::withDetail(errLab, "control socket path too long"));
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
      // Built before the close, which could overwrite errno.
      Error e = sysErr("control socket " + path);
      if (fd >= 0) ::close(fd);
      return fail(e);
    }
    // Only the owner (root in the lab) may drive the stand-in.
    ::chmod(path.c_str(), 0600);
    lab->controlFd_ = fd;
    // Starts at zero and becomes readable once stop() writes to it, which is what wakes the poll
    // in serveControl. Both descriptors must be set before the thread starts, as it reads them
    // without a lock.
    lab->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    lab->controlTask_ = std::thread([self] { self->serveControl(); });
  }
  // Written last, when web API, relays and control socket are all up.
  std::ofstream(lab->opts_.dir + "/standin.pid") << ::getpid() << "\n";
  return lab;
}

Lab::~Lab() { stop(); }

// The control thread ends first because its commands use tunnel_. The join waits for a command in
// progress, which for a streamed "get" can take up to kStreamedGetLimit. Afterwards the thread is
// no longer joinable, so the destructor's call after an explicit stop() does not close the
// descriptors twice.
void Lab::stop() {
  if (controlTask_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    controlTask_.join();
    ::close(controlFd_);
    ::close(wakeFd_);
    ::unlink(controlSocket().c_str());
  }
  if (tunnel_) tunnel_->stop();
  if (web_) web_->stop();
}

// Handles one connection at a time on its own thread, so a long "get" holds up the commands behind
// it.
void Lab::serveControl() {
  for (;;) {
    pollfd p[2] = {{controlFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accept, so a stop request wins over a waiting client. Past this line it is the
    // control socket that woke the poll.
    if (p[1].revents) return;
    int c = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One command per connection: "<line>\n" then the body until the
    // client shuts its side down.
    std::string in;
    // Allows 16 MiB for the line and body together.
    Error e = readAll(c, in, 16 << 20);
    std::string out;
    if (e) {
      out = "error: " + e.message() + "\n";
    } else {
      auto nl = in.find('\n');
      // Without a newline nl is npos, so the whole input is the line and the body is empty. "post
      // /x\nabc" splits into "post /x" and "abc".
      std::string line = in.substr(0, nl);
      std::string body = nl == std::string::npos ? "" : in.substr(nl + 1);
      auto w = words(line);
      // Only the exact two-word form is streamed; "get" with another number of words goes to
      // command(), which reports it as unknown.
      if (w.size() == 2 && w[0] == "get") {
        streamGet(w[1], body, [c](std::string_view s) {
          // Not a signal when the command line tool went away.
          while (!s.empty()) {
            ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            s.remove_prefix(static_cast<size_t>(n));
          }
          return true;
        });
        ::close(c);
        continue;
      }
      out = command(line, body);
    }
    writeAllFd(c, out);
    ::close(c);
  }
}

void Lab::streamGet(const std::string& target, const std::string& headers,
                    const std::function<bool(std::string_view)>& emit) {
  net::HTTPTransportOptions to;
  to.maxIdleConnsPerHost = 0;
  // Ignores the dial target and opens a stream through the tunnel instead, so the host in the URL
  // below is a mere placeholder.
  to.dial = [this](const net::DialTarget&, const ContextPtr&) { return tunnel_->openStream(); };
  net::HTTPClientOptions co;
  co.timeout = kStreamedGetLimit;
  co.checkRedirect = net::refuseRedirects(Error::withText(errLab, "redirects are not followed"));
  net::HTTPClient client(std::make_shared<net::HTTPTransport>(to), co);
  ContextPtr ctx = Context::withCancel(Context::background());
  // lineEnded starts as true so that a failure before any output prints its error without a blank
  // line in front.
  bool gone = false, lineEnded = true;
  auto put = [&](std::string_view s) {
    // Once the reader has gone, later pieces and the closing error line are dropped. Empty pieces
    // must stop here too, because s.back() below needs at least one character.
    if (gone || s.empty()) return;
    if (!emit(s)) {
      // Nobody reads: the request ends with its stream.
      gone = true;
      ctx->cancel();
      return;
    }
    lineEnded = s.back() == '\n';
  };
  net::Request req;
  // The target follows the host directly, so it has to begin with "/".
  req.url = "http://blah" + target;
  req.headers = headerLines(headers);
  // Sends the status before the body arrives, in the same form as answer() gives it.
  req.onHead = [&](const net::Response& head) { put(std::to_string(head.status) + "\n"); };
  req.onBody = put;
  auto r = client.do_(req, ctx);
  // Ends an unfinished last line, so that an error in mid-body still starts on a line of its own.
  if (!lineEnded) put("\n");
  if (!r) put("error: " + r.error().message() + "\n");
  ctx->cancel();
}

// Branches that check the word count are passed over when it does not fit, so "impair drop"
// without a number ends at the "unknown command" answer at the bottom.
std::string Lab::command(const std::string& line, const std::string& body) {
  auto w = words(line);
  if (w.empty()) return "error: empty command\n";
  const std::string& cmd = w[0];
  // start() sets tunnel_ before it starts the control thread, so commands from the socket find it
  // in place.
  auto& t = *tunnel_;
  if (cmd == "status") return answer(t.request("GET", "/status"));
  // serveControl streams this form itself; this branch answers direct callers of command(), who
  // get the answer in one piece.
  if (cmd == "get" && w.size() == 2) return answer(t.request("GET", w[1], "", 30s, headerLines(body)));
  if (cmd == "post" && w.size() == 2) return answer(t.request("POST", w[1], body));
  if (cmd == "push-sessions") return answer(t.request("POST", "/update-bgp-relay-sessions", body));
  if (cmd == "shutdown") {
    std::string reason;
    // The words are joined with single spaces, so runs of blanks in the typed reason shrink to
    // one.
    for (size_t i = 1; i < w.size(); ++i) reason += (i > 1 ? " " : "") + w[i];
    return answer(t.request("GET", reason.empty() ? "/shutdown" : "/shutdown?reason=" + net::queryEscape(reason)));
  }
  if (cmd == "impair" && w.size() >= 2) {
    if (w[1] == "drop" && w.size() == 3) {
      // atof gives 0 for a word that is not a number, so such a word sets the share to zero.
      double p = std::atof(w[2].c_str());
      t.setDropShare(p);
      return strprintf("dropping %.3f of data frames each way\n", std::clamp(p, 0.0, 1.0));
    }
    if (w[1] == "health" && w.size() == 3) {
      // Any word other than "on" switches the answers off.
      t.setAnswerHealth(w[2] == "on");
      return w[2] == "on" ? "answering health checks\n" : "ignoring health checks\n";
    }
    // Changes only the frame dropping and leaves health answers as they were; "none" resets both.
    if (w[1] == "stall") {
      t.setDropShare(1);
      return "dropping every data frame\n";
    }
    if (w[1] == "none") {
      t.setDropShare(0);
      t.setAnswerHealth(true);
      return "link unimpaired\n";
    }
  }
  if (cmd == "kill-backend") return t.killOneBackend() ? "closed one backend connection\n" : "no backend connection is up\n";
  if (cmd == "kill-backends") {
    // Read before the kill, since the count would no longer tell what was closed.
    uint64_t n = t.liveBackends();
    t.killBackends();
    return strprintf("closed %llu backend connections\n", static_cast<unsigned long long>(n));
  }
  if (cmd == "auth" && w.size() == 2) {
    if (w[1] == "accept") t.setAuth(AuthAnswer::Accept);
    else if (w[1] == "refuse") t.setAuth(AuthAnswer::Refuse);
    else if (w[1] == "ok-newline") t.setAuth(AuthAnswer::OKNewline);
    else return "error: auth accept|refuse|ok-newline\n";
    return "auth " + w[1] + "\n";
  }
  if (cmd == "relay-token" && w.size() == 2) {
    if (w[1] == "issue") t.setRelayTokenAnswer(RelayTokenAnswer::Issue);
    else if (w[1] == "refuse") t.setRelayTokenAnswer(RelayTokenAnswer::Refuse);
    else if (w[1] == "empty") t.setRelayTokenAnswer(RelayTokenAnswer::Empty);
    else return "error: relay-token issue|refuse|empty\n";
    return "relay-token " + w[1] + "\n";
  }
  // Has to stand before the plain "bgp-relays" branch, which accepts any further words.
  if (cmd == "bgp-relays" && w.size() == 2 && w[1] == "--readable") return bgpRelayReport(t.bgpRelays());
  if (cmd == "bgp-relays") {
    std::string out;
    for (const auto& r : t.bgpRelays()) {
      std::string types;
      // Types appear here as numbers, so an OPEN followed by a KEEPALIVE reads "types=[1,4]"; the
      // readable report uses names.
      for (uint8_t ty : r.types) types += strprintf("%s%u", types.empty() ? "" : ",", ty);
      std::string prefixes;
      for (const auto& p : r.prefixes) prefixes += (prefixes.empty() ? "" : ",") + p;
      std::string problem = r.problem.empty() ? "" : " problem=" + quoted(r.problem);
      out += strprintf("%s query=%s proxy=%s in=%llu types=[%s] updates=%llu prefixes=[%s]%s\n",
                       r.open ? "open" : "closed", quoted(r.query).c_str(), quoted(r.proxyLine).c_str(),
                       static_cast<unsigned long long>(r.bytesIn), types.c_str(),
                       static_cast<unsigned long long>(r.updates), prefixes.c_str(),
                       problem.c_str());
    }
    return out.empty() ? "no BGP relays\n" : out;
  }
  if (cmd == "connected") return t.connected() ? "yes\n" : "no\n";
  if (cmd == "proxy-tcp" && w.size() >= 2) {
    // The rest of the line goes through as one line of text.
    std::string text;
    // "proxy-tcp X hello there" sends "hello there\n"; with no words after X the text stays empty,
    // without a newline.
    for (size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
    if (!text.empty()) text += "\n";
    auto out = proxyTCPExchange(t, w[1], text);
    return out ? *out : "error: " + out.error().message() + "\n";
  }
  if (cmd == "records") {
    std::string out;
    for (const auto& r : t.records()) {
      out += r.kind + " " + (r.ok ? "ok" : "refused") + " " + r.method + " " + r.target;
      // For an "auth" record the body is printed as the uuid, and is therefore left out of the
      // bodyText part below.
      if (r.kind == "auth") out += " uuid=" + r.body;
      for (const char* h : {"src-ip", "dst-ip", "peer-as"})
        if (r.headers.has(h)) out += std::string(" ") + h + "=" + r.headers.get(h);
      if (r.kind != "auth" && !r.body.empty()) out += " " + bodyText(r.body);
      out += "\n";
    }
    out += strprintf("backends: %llu accepted, %llu up\n", static_cast<unsigned long long>(t.backendConnections()),
                     static_cast<unsigned long long>(t.liveBackends()));
    return out;
  }
  return "error: unknown command: " + line + "\n";
}

namespace {

std::string messageName(uint8_t type) {
  switch (type) {
    case bgp::kMsgOpen: return "OPEN";
    case bgp::kMsgUpdate: return "UPDATE";
    case bgp::kMsgNotification: return "NOTIFICATION";
    case bgp::kMsgKeepalive: return "KEEPALIVE";
    case 5: return "ROUTE-REFRESH";
    default: return strprintf("type %u", type);
  }
}

// "OPEN, KEEPALIVE, UPDATE x2, KEEPALIVE": runs of one type counted.
std::string messageList(const std::vector<uint8_t>& types) {
  std::string out;
  for (size_t i = 0; i < types.size();) {
    // j ends at least one past i, because types[i] matches itself, so the outer loop moves on each
    // time.
    size_t j = i;
    while (j < types.size() && types[j] == types[i]) ++j;
    out += (out.empty() ? "" : ", ") + messageName(types[i]);
    if (j - i > 1) out += strprintf(" x%zu", j - i);
    i = j;
  }
  return out.empty() ? "none" : out;
}

}  // namespace

std::string bgpRelayReport(const std::vector<BgpRelayRecord>& relays) {
  // A long session announces far more than a screen holds.
  constexpr size_t kPrefixesShown = 20;
  if (relays.empty()) return "no BGP relays\n";
  std::string out;
  // As wide as the labels, so continuation lines begin under the values.
  const char* indent = "                      ";
  for (size_t n = 0; n < relays.size(); ++n) {
    const auto& r = relays[n];
    out += strprintf("BGP relay %zu (%s, %s)\n", n + 1, r.open ? "open" : "ended",
                     r.query == "hot-start" ? "dialled by the agent: hot-start" : "the router connected");
    out += "  PROXY line:         " + quoted(r.proxyLine) + "\n";
    // Three outcomes: no OPEN yet, one that summariseOpen can read, and one it rejects. In the
    // last case its error text takes the place of the fields, and o is still in scope there.
    if (r.routerOpen.empty()) {
      out += "  router's OPEN:      none yet\n";
    } else if (auto o = summariseOpen(std::span<const uint8_t>(
                   reinterpret_cast<const uint8_t*>(r.routerOpen.data()), r.routerOpen.size()))) {
      out += strprintf("  router's OPEN:      version %u, AS %u, hold time %u s, BGP identifier %s\n", o->version, o->as,
                       o->holdTime, o->identifier.c_str());
      for (const auto& c : o->capabilities) out += std::string(indent) + c + "\n";
    } else {
      out += "  router's OPEN:      " + o.error().message() + "\n";
    }
    out += strprintf("  from the router:    %llu bytes: %s\n", static_cast<unsigned long long>(r.bytesIn),
                     messageList(r.types).c_str());
    out += strprintf("  UPDATEs:            %llu, announcing %zu prefixes\n", static_cast<unsigned long long>(r.updates),
                     r.prefixes.size());
    // Of 25 prefixes the first 20 are listed, followed by "... and 5 more".
    for (size_t i = 0; i < r.prefixes.size() && i < kPrefixesShown; ++i) out += indent + r.prefixes[i] + "\n";
    if (r.prefixes.size() > kPrefixesShown)
      out += strprintf("%s... and %zu more\n", indent, r.prefixes.size() - kPrefixesShown);
    out += "  to the router:      " + messageList(r.sentTypes) + "\n";
    if (!r.problem.empty()) out += "  problem:            " + r.problem + "\n";
  }
  return out;
}

// Returns an error only for trouble with the socket. An "error: ..." answer from the lab counts as
// delivered text, so a caller must look at the output to tell a refused command.
Error sendLabCommandStreamed(const std::string& dir, const std::string& line, const std::string& body,
                             const std::function<void(std::string_view)>& out) {
  std::string path = dir + "/control.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysErr("socket");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: sun_path has 108 bytes on Linux, so a path may have 107
  // characters.
  if (path.size() >= sizeof sa.sun_path) {
    ::close(fd);
    return Error::withDetail(errLab, "control socket path too long");
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error e = sysErr("connect " + path);
    ::close(fd);
    return e;
  }
  // The first newline ends the command, so line must not contain one. The shutdown that follows is
  // what ends readAll on the lab's side; without it both ends would wait for each other.
  bool ok = writeAllFd(fd, line + "\n" + body);
  ::shutdown(fd, SHUT_WR);
  Error e;
  if (!ok) e = sysErr("write");
  char buf[4096];
  // Skipped when the write failed. Pieces handed to out before a read error are not taken back, so
  // the caller may hold part of an answer.
  while (!e) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = sysErr("read");
    if (n <= 0) break;
    out(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return e;
}

Result<std::string> sendLabCommand(const std::string& dir, const std::string& line, const std::string& body) {
  std::string out;
  Error e = sendLabCommandStreamed(dir, line, body, [&out](std::string_view s) { out.append(s); });
  if (e) return fail(e);
  // An answer above 64 MiB is turned into an error instead of being returned.
  if (out.size() > (64u << 20)) return fail(Error::withDetail(errLab, "message too long"));
  return out;
}

}  // namespace qv::standin

// "/dns" against the system resolver: literals, a name from a hosts file
// (bind-mounted over /etc/hosts in a mount namespace of a test task, so the
// host's own file is never touched), and failures.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "diag/dns_handler.hpp"
#include "support/netns.hpp"

namespace qv::diag {
namespace {

net::Response ask(const std::optional<std::string>& name) {
  net::Request req;
  req.url = "/dns";
  if (name) req.headers.set("dns-hostname", *name);
  return s2cDNSRequestHandler(req);
}

TEST(DNSHandler, LiteralsAnswerThemselves) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"::1", "[\"::1\"]\n"},
      {"2001:db8::5", "[\"2001:db8::5\"]\n"},
      {"2001:DB8:0:0::5", "[\"2001:db8::5\"]\n"},
      {"127.0.0.1", "[\"127.0.0.1\"]\n"},
      {"192.0.2.77", "[\"192.0.2.77\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ask(c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

// Runs fn on a task whose /etc/hosts is `hostsFile` (a private mount
// namespace of that task alone) and whose network is a fresh namespace with
// no way out, so that a name the file lacks cannot become a query to the
// host's resolvers. Both go when the task ends.
template <class F>
std::optional<std::string> withHostsFile(const std::string& hostsFile, F fn) {
  std::optional<std::string> why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("make-rprivate: ") + std::strerror(errno);
      return;
    }
    if (::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("bind mount: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return why;
}

TEST(DNSHandler, ANameFromTheHostsFile) {
  testsupport::TempDir dir;
  std::string hosts = dir.file("hosts");
  {
    std::ofstream f(hosts);
    f << "127.0.0.1 localhost\n"
      << "192.0.2.7 qv-dns-test.example\n"
      << "2001:db8::7 qv-dns-test.example\n"
      << "192.0.2.8 qv-dns-other.example\n";
  }
  net::Response answer, missing, empty, absent;
  Result<std::vector<std::string>> direct;
  auto why = withHostsFile(hosts, [&] {
    answer = ask("qv-dns-test.example");
    missing = ask("qv-dns-missing.invalid");
    empty = ask("");
    absent = ask(std::nullopt);
    direct = lookupHost("");
  });
  if (why) GTEST_SKIP() << "no private mount namespace here: " << *why;

  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(answer.body.ends_with("\n"));
  std::vector<std::string> addrs;
  ASSERT_FALSE(json::decode(answer.body, addrs));
  // Each address once, whatever order the resolver's sorting gives.
  std::sort(addrs.begin(), addrs.end());
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));

  // Failures: 500 with the resolver's own text; an empty name is one.
  EXPECT_EQ(missing.status, 500);
  EXPECT_GT(missing.body.size(), 1u);
  EXPECT_TRUE(missing.body.ends_with("\n"));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().is(ErrLookup));
  for (const auto* r : {&empty, &absent}) {
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, direct.error().message() + "\n");
    EXPECT_EQ(r->body, "Name or service not known\n");
  }
}

}  // namespace
}  // namespace qv::diag

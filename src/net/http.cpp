/*
 * Splits absolute URLs into parts and joins them again, resolves redirect references, encodes and
 * decodes query strings, and keeps header fields in a list searched without regard to case.
 * parseURL checks scheme, characters and port; the URL methods then build the dial address, Host
 * header and request line from the stored parts. Those parts stay escaped as given, and decoding
 * waits until parseQuery or Request::path is called. Nothing here does I/O or takes a lock, so an
 * object changed by several threads needs locking outside.
 */
#include "net/http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/strfmt.hpp"

namespace qv::net {

const ErrorKind ErrBadURL("parse");

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string asciiLower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool hasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  // The <= gives an empty list, or the piece after a trailing comma, one look as an empty item;
  // the last item moves pos past size() and ends the loop. In "keep-alive, Upgrade" the comma is
  // at 10, so the second item starts at 11 and loses its space before the comparison.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

namespace {

Error urlError(std::string_view url, std::string_view why) {
  return Error::withText(ErrBadURL, "parse " + quoted(url) + ": " + std::string(why));
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // An escape is decoded only when two hex digits follow; otherwise the '%' is copied as it
    // stands, so bad input never fails. "%41" gives 4*16+1 = 65, 'A', while "%zz" or a "%4" at the
    // end comes out unchanged.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string removeDots(std::string_view path) {
  // Each segment between slashes is pushed, and ".." pops one. A leading slash yields an empty
  // first segment, which the size() > 1 test keeps, so ".." can't climb above the root:
  // "/a/../../b" becomes "/b".
  std::vector<std::string> out;
  size_t i = 0;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string seg(path.substr(i, j - i));
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (out.size() > 1) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (size_t k = 0; k < out.size(); k++) {
    if (k) r.push_back('/');
    r += out[k];
  }
  // A path ending in "." or ".." names a directory and keeps a final slash: "/a/b/.." leaves ""
  // and "a" and gives "/a/".
  if (trailing && (r.empty() || r.back() != '/')) r.push_back('/');
  return r;
}

}  // namespace

uint16_t URL::portOrDefault() const {
  if (!port.empty()) {
    unsigned v = 0;
    // parseURL refuses ports that are not all digits or exceed 65535, so for a URL it made the
    // cast loses nothing.
    std::from_chars(port.data(), port.data() + port.size(), v);
    return static_cast<uint16_t>(v);
  }
  if (scheme == "https" || scheme == "wss") return 443;
  return 80;
}

std::string URL::hostport() const { return joinHostPort(host, portOrDefault()); }

std::string URL::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::requestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (!rawQuery.empty()) t += "?" + rawQuery;
  return t;
}

std::string URL::str() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += hostHeader() + path;
  if (!rawQuery.empty()) s += "?" + rawQuery;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

Result<URL> URL::resolve(std::string_view ref) const {
  if (ref.find("://") != std::string_view::npos) {
    auto colon = ref.find(':');
    bool schemeOK = colon > 0 && std::all_of(ref.begin(), ref.begin() + static_cast<ptrdiff_t>(colon), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                    });
    if (schemeOK) return parseURL(ref);
  }
  if (ref.starts_with("//")) return parseURL(scheme + ":" + std::string(ref));
  URL u = *this;
  u.fragment.clear();
  std::string_view r = ref;
  // The fragment is cut off before the query is looked for, since a '?' after the '#' belongs to
  // the fragment.
  if (auto h = r.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(r.substr(h + 1));
    r = r.substr(0, h);
  }
  std::string_view q;
  bool hasQuery = false;
  if (auto qm = r.find('?'); qm != std::string_view::npos) {
    q = r.substr(qm + 1);
    hasQuery = true;
    r = r.substr(0, qm);
  }
  // Without a path the reference stays on the current one: "?b=2" replaces the query, while an
  // empty reference or a bare "#top" keeps it.
  if (r.empty()) {
    if (hasQuery) u.rawQuery = std::string(q);
    return u;
  }
  u.rawQuery = hasQuery ? std::string(q) : "";
  if (r.front() == '/') {
    u.path = removeDots(r);
  } else {
    std::string base = path.empty() ? "/" : path;
    // What follows the last slash of the base path is dropped before joining: from "/a/b", "c"
    // gives "/a/c" and "../c" gives "/c".
    base = base.substr(0, base.rfind('/') + 1);
    u.path = removeDots(base + std::string(r));
  }
  return u;
}

Result<URL> parseURL(std::string_view s) {
  URL u;
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(urlError(s, "missing protocol scheme"));
  for (size_t i = 0; i < sep; i++) {
    char c = s[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') ||
        (i == 0 && !std::isalpha(static_cast<unsigned char>(c))))
      return fail(urlError(s, "first path segment in URL cannot contain colon"));
  }
  // These characters are refused because the parts are later copied into the request line and the
  // Host header, where a space or line break would split them.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ')
      return fail(urlError(s, "invalid character in URL"));
  u.scheme = asciiLower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last '@' divides, so an earlier one stays in the user part. This must come before the port
  // search, since the colon in "user:pw@host" starts no port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(urlError(s, "missing ']' in host"));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(urlError(s, "invalid port after host"));
      u.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      u.host = std::string(authority.substr(0, colon));
      u.port = std::string(authority.substr(colon + 1));
    } else {
      u.host = std::string(authority);
    }
  }
  if (!u.port.empty()) {
    unsigned v = 0;
    // from_chars stops at the first character it can't use, so the end pointer is compared too:
    // "80x" parses as 80 but leaves p short of the end and is refused, as is 65536.
    auto [p, ec] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), v);
    if (ec != std::errc() || p != u.port.data() + u.port.size() || v > 65535)
      return fail(urlError(s, "invalid port " + quoted(":" + u.port) + " after host"));
  }
  if (u.host.empty() && (u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss"))
    return fail(urlError(s, "missing host"));
  return u;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  // Empty pieces are skipped, so "a=1&&b" gives ("a","1") and ("b",""). Splitting comes before
  // decoding, so an escaped "%26" or "%3D" stays inside its name or value.
  while (i <= q.size() && !q.empty()) {
    size_t j = q.find_first_of("&", i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view kv = q.substr(i, j - i);
    if (!kv.empty()) {
      auto eq = kv.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(unescape(kv, true), "");
      else
        out.emplace_back(unescape(kv.substr(0, eq), true), unescape(kv.substr(eq + 1), true));
    }
    i = j + 1;
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A space goes out
  // as '+' and a real '+' as "%2B", which parseQuery tells apart again.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // del must read name before add moves it away. The new field goes to the end, not to the old
  // one's place.
  del(name);
  add(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return f.second;
  return "";
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (iequals(f.first, name)) out.push_back(f.second);
  return out;
}

std::string Request::path() const {
  // Without a '?' q is npos and the whole target is taken. A '+' stays as it is, since it means a
  // space only in a query.
  auto q = url.find('?');
  return unescape(url.substr(0, q), false);
}

std::string Request::query() const {
  auto q = url.find('?');
  return q == std::string::npos ? "" : url.substr(q + 1);
}

std::string Request::queryParam(std::string_view name) const {
  for (auto& [k, v] : parseQuery(query()))
    if (k == name) return v;
  return "";
}

std::string statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace qv::net

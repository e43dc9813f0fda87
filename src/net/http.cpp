#include "net/http.hpp"

namespace qv::net {
const ErrorKind ErrBadURL("parse");
static const ErrorKind ErrNotImplemented("not implemented yet");
uint16_t URL::portOrDefault() const { return 0; }
std::string URL::hostport() const { return ""; }
std::string URL::hostHeader() const { return ""; }
std::string URL::requestTarget() const { return ""; }
std::string URL::str() const { return ""; }
Result<URL> URL::resolve(std::string_view) const { return fail(ErrNotImplemented); }
Result<URL> parseURL(std::string_view) { return fail(ErrNotImplemented); }
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view) { return {}; }
std::string queryEscape(std::string_view s) { return std::string(s); }
void Headers::add(std::string, std::string) {}
void Headers::set(std::string, std::string) {}
void Headers::del(std::string_view) {}
bool Headers::has(std::string_view) const { return false; }
std::string Headers::get(std::string_view) const { return ""; }
std::vector<std::string> Headers::values(std::string_view) const { return {}; }
std::string Request::path() const { return ""; }
std::string Request::query() const { return ""; }
std::string Request::queryParam(std::string_view) const { return ""; }
std::string statusText(int) { return ""; }
}  // namespace qv::net

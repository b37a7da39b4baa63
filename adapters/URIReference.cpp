#include "adapters/URIReference.h"

#include <arpa/inet.h>

#include <string>

namespace vesk::adapters {

namespace {

bool isURIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isURIDigit(char c) { return c >= '0' && c <= '9'; }
bool isURIHex(char c) { return isURIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isURIAlpha(c) || isURIDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) {
  switch (c) {
  case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    return true;
  default:
    return false;
  }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a
// percent sign with two hexadecimal digits.
bool isMadeOf(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isURIHex(text[i + 1]) || !isURIHex(text[i + 2]))
        return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// segment = *pchar; pchar = unreserved / pct-encoded / sub-delims / ":" / "@"
bool isURIPath(std::string_view path) { return isMadeOf(path, ":@/"); }

bool isIPLiteral(std::string_view inside) {
  if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
    // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= inside.size())
      return false;
    for (std::size_t i = 1; i < dot; ++i)
      if (!isURIHex(inside[i]))
        return false;
    for (char c : inside.substr(dot + 1))
      if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':')
        return false;
    return true;
  }
  // An IPv6 address without a zone, which the grammar has no room for; the
  // characters are checked first, since the system's parser stops at a NUL.
  if (inside.size() >= INET6_ADDRSTRLEN)
    return false;
  for (char c : inside)
    if (!isURIHex(c) && c != ':' && c != '.')
      return false;
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool isAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!isMadeOf(authority.substr(0, at), ":"))
      return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !isIPLiteral(authority.substr(1, close - 1)))
      return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return false;
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // reg-name, which also covers an IPv4 address.
    if (!isMadeOf(host, ""))
      return false;
  }
  for (char c : port)
    if (!isURIDigit(c))
      return false;
  return true;
}

} // namespace

bool isURIReference(std::string_view text) {
  if (text.empty())
    return false;
  std::string_view rest = text;
  // fragment = query = *( pchar / "/" / "?" ): no second "#".
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!isMadeOf(rest.substr(hash + 1), ":@/?"))
      return false;
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    if (!isMadeOf(rest.substr(question + 1), ":@/?"))
      return false;
    rest = rest.substr(0, question);
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":" before
  // any "/"; otherwise the text is a relative reference.
  bool hasScheme = false;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon < rest.find('/')) {
    std::string_view scheme = rest.substr(0, colon);
    hasScheme = !scheme.empty() && isURIAlpha(scheme.front());
    for (char c : scheme)
      hasScheme = hasScheme && (isURIAlpha(c) || isURIDigit(c) || c == '+' || c == '-' || c == '.');
    // A relative path's first segment may hold no colon.
    if (!hasScheme)
      return false;
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!isAuthority(authority))
      return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return isURIPath(rest);
}

} // namespace vesk::adapters

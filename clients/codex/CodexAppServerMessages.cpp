#include "clients/codex/CodexAppServerMessages.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::clients {

namespace {

using domain::ClientValue;

// Ids beyond a signed 64-bit integer cannot name a request of ours (they
// count up from 1), so such a response is dropped.
std::optional<std::int64_t> responseID(double number) {
  double whole = std::trunc(number);
  constexpr double limit = 9223372036854775808.0; // 2^63
  if (!(whole >= -limit && whole < limit))
    return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

// Builds the value straight from the parser's events, without the JSON
// library's own tree in between: a large answer is built once, in about the
// time the library takes to parse it.
class ValueBuilder {
public:
  using Json = json::Value;

  // The same nesting limit as the coding kit's, for the same reason: the
  // value is freed recursively, and the stack must hold.
  static constexpr std::size_t maximumDepth = 512;

  std::optional<ClientValue> result;

  bool null() { return add(ClientValue::null()); }
  bool boolean(bool value) { return add(ClientValue::boolean(value)); }
  bool number_integer(Json::number_integer_t value) { return add(ClientValue::number(static_cast<double>(value))); }
  bool number_unsigned(Json::number_unsigned_t value) {
    return add(ClientValue::number(static_cast<double>(value)));
  }
  bool number_float(Json::number_float_t value, const Json::string_t &) { return add(ClientValue::number(value)); }
  // Strings and keys are copied, not moved: the parser reads every token
  // into one buffer it keeps, and a buffer taken from it would be grown
  // again from nothing, a doubling at a time, for the next string.
  bool string(Json::string_t &value) { return add(ClientValue::string(value)); }
  bool binary(Json::binary_t &) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(Json::string_t &value) {
    frames_.back().key = value;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

private:
  struct Frame {
    bool isObject = false;
    ClientValue::Array array;
    ClientValue::Object object;
    std::string key;
  };

  bool open(bool isObject) {
    if (frames_.size() >= maximumDepth)
      return false;
    frames_.emplace_back().isObject = isObject;
    return true;
  }
  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(frame.isObject ? ClientValue::object(std::move(frame.object))
                              : ClientValue::array(std::move(frame.array)));
  }
  bool add(ClientValue value) {
    if (frames_.empty()) {
      result = std::move(value);
      return true;
    }
    Frame &frame = frames_.back();
    if (frame.isObject)
      frame.object.insert_or_assign(std::move(frame.key), std::move(value)); // the last repeat wins
    else
      frame.array.push_back(std::move(value));
    return true;
  }

  std::vector<Frame> frames_;
};

std::optional<ClientValue> parsedValue(std::string_view line) {
  ValueBuilder builder;
  try {
    if (!json::Value::sax_parse(line.begin(), line.end(), &builder))
      return std::nullopt;
  } catch (const std::exception &) {
    return std::nullopt;
  }
  return std::move(builder.result);
}

std::string errorMessage(const ClientValue::Object &message) {
  auto error = message.find("error");
  if (error == message.end() || !error->second.asObject())
    return std::string(codexAppServerRequestFailed);
  const auto &members = *error->second.asObject();
  auto text = members.find("message");
  if (text == members.end() || !text->second.asString())
    return std::string(codexAppServerRequestFailed);
  return *text->second.asString();
}

} // namespace

CodexAppServerLine classifyCodexAppServerLine(std::string_view line) {
  auto decoded = parsedValue(line);
  if (!decoded)
    return std::monostate{};
  // The members are moved out: a list's answer is large.
  auto *object = decoded->asMutableObject();
  if (!object || object->empty())
    return std::monostate{};
  auto id = object->find("id");
  auto method = object->find("method");
  if (id != object->end() && id->second.asNumber() && method == object->end()) {
    auto number = responseID(*id->second.asNumber());
    if (!number)
      return std::monostate{};
    CodexAppServerResponse response;
    response.id = *number;
    if (auto result = object->find("result"); result != object->end())
      response.result = std::move(result->second);
    else
      response.errorMessage = errorMessage(*object);
    return response;
  }
  if (method == object->end() || !method->second.asString())
    return std::monostate{};
  auto params = object->find("params");
  ClientValue paramsValue = params == object->end() ? ClientValue::object({}) : std::move(params->second);
  if (id != object->end())
    return CodexAppServerEventRequest{std::move(id->second), *method->second.asString(), std::move(paramsValue)};
  return CodexAppServerEventNotification{*method->second.asString(), std::move(paramsValue)};
}

std::optional<std::int64_t> discardedResultHead(std::string_view bytes) {
  auto head = resultHead(bytes);
  if (!head)
    return std::nullopt;
  return head->id;
}

std::optional<CodexAppServerResultHead> resultHead(std::string_view bytes) {
  // The head alone decides, so a skipped result is never held whole.
  constexpr std::size_t headBytes = 96;
  constexpr std::size_t resultWithin = 32;
  constexpr std::string_view prefix = R"({"id":)";
  constexpr std::string_view resultKey = R"(,"result":)";
  std::string_view head = bytes.substr(0, headBytes);
  if (!core::unicode::isValidUtf8(head) || !head.starts_with(prefix))
    return std::nullopt;
  // Before the key, a valid head is ASCII, so bytes and characters agree.
  auto at = head.find(resultKey);
  if (at == std::string_view::npos || at >= resultWithin)
    return std::nullopt;
  std::string_view digits = head.substr(prefix.size(), at - prefix.size());
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return CodexAppServerResultHead{negative ? -value : value, at};
}

} // namespace vesk::clients

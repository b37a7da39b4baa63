/*
 * Splits a received byte stream into frame bodies, turns bodies into `ClientValue` trees and back,
 * and edits such trees with patch lists. Incoming bytes go through `append`, whose bodies are what
 * `decodeChatGPTIPCBody` takes. Outgoing envelopes are built by the two `make` functions, and
 * `encodeChatGPTIPCEnvelope` serialises and frames them. The decoder keeps its state in `buffer_`
 * and `consumed_`; the other functions hold none between calls. Both patch entry points rest on
 * the recursive `applyAt`, which edits a value its caller owns.
 */
#include "clients/chatgpt/ChatGPTIPCMessages.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "core/JsonCoding.h"

namespace vesk::clients {

using domain::ClientValue;

// Each pass reads a header at `consumed_` and either hands out a body or stops with the incomplete
// frame still buffered. With 16 bytes holding frames of 6 and 7 bytes, two bodies come out,
// `consumed_` is 13, and the last 3 bytes wait for the next call.
ChatGPTIPCResult<std::vector<std::string>> ChatGPTIPCFrameDecoder::append(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<std::string> bodies;
  while (buffer_.size() - consumed_ >= 4) {
    const auto *head = reinterpret_cast<const unsigned char *>(buffer_.data() + consumed_);
    std::uint32_t length = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 | std::uint32_t(head[2]) << 16 |
                           std::uint32_t(head[3]) << 24;
    // Checked before any of the body is awaited, so a header announcing too much cannot make the
    // decoder collect it.
    if (length > chatGPTIPCMaximumBody) {
      reset();
      return core::fail(ChatGPTIPCFailure::invalidFrame);
    }
    // This cannot wrap below zero, because the loop condition guarantees the 4 header bytes.
    std::size_t held = buffer_.size() - consumed_ - 4;
    if (held < length) {
      // Room for the whole frame at once, instead of regrowing per read,
      // but only once an eighth of it has come: a bare header never makes
      // the decoder hold much more than it was sent.
      if (held >= length / 8)
        buffer_.reserve(consumed_ + 4 + std::size_t(length));
      break;
    }
    bodies.emplace_back(buffer_, consumed_ + 4, length);
    consumed_ += 4 + std::size_t(length);
  }
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > buffer_.size() / 2) {
    // Moving the rest costs no more than what was consumed since the last
    // move, so the work stays linear in the bytes received.
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  return bodies;
}

void ChatGPTIPCFrameDecoder::reset() {
  // Swapping with an empty string gives the memory back, which `clear()` would usually keep.
  std::string().swap(buffer_);
  consumed_ = 0;
}

ChatGPTIPCResult<std::string> encodeChatGPTIPCFrame(std::string_view body) {
  if (body.size() > chatGPTIPCMaximumBody)
    return core::fail(ChatGPTIPCFailure::invalidFrame);
  // The limit check above keeps the size within 32 bits, so the cast loses nothing.
  auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8)
    frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame.append(body);
  return frame;
}

std::string chatGPTIPCJSONText(const ClientValue &value) {
  json::Value encoded;
  encodeJson(encoded, value);
  // With `replace`, invalid UTF-8 in a string is written as the replacement character instead of
  // making `dump` throw.
  return encoded.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

ChatGPTIPCResult<std::string> encodeChatGPTIPCEnvelope(const ClientValue &envelope) {
  std::string body;
  // Exceptions from the conversion end here, so callers see failures through the result alone.
  try {
    body = chatGPTIPCJSONText(envelope);
  } catch (const std::exception &error) {
    return core::fail(ChatGPTIPCFailure::invalidMessage, error.what());
  }
  return encodeChatGPTIPCFrame(body);
}

ChatGPTIPCResult<ClientValue> decodeChatGPTIPCBody(std::string_view body) {
  auto parsed = json::parse(body, chatGPTIPCMaximumValues);
  if (!parsed)
    return core::fail(ChatGPTIPCFailure::invalidMessage, parsed.error().detail);
  // Parsing reports through its result while the conversion may throw; both end as
  // `invalidMessage` with a reason.
  try {
    ClientValue value;
    decodeJson(*parsed, value);
    return value;
  } catch (const std::exception &error) {
    return core::fail(ChatGPTIPCFailure::invalidMessage, error.what());
  }
}

ClientValue makeChatGPTIPCRequest(const std::string &requestID, const std::string &sourceClientID, int version,
                                  const std::string &method, ClientValue params, double timeoutSeconds) {
  return ClientValue::object({
      {"type", ClientValue::string("request")},
      {"requestId", ClientValue::string(requestID)},
      {"sourceClientId", ClientValue::string(sourceClientID)},
      {"version", ClientValue::number(version)},
      {"method", ClientValue::string(method)},
      {"params", std::move(params)},
      {"timeoutMs", ClientValue::number(std::round(timeoutSeconds * 1000.0))},
  });
}

ClientValue makeChatGPTIPCBroadcast(const std::string &sourceClientID, int version, const std::string &method,
                                    ClientValue params) {
  return ClientValue::object({
      {"type", ClientValue::string("broadcast")},
      {"method", ClientValue::string(method)},
      {"sourceClientId", ClientValue::string(sourceClientID)},
      {"version", ClientValue::number(version)},
      {"params", std::move(params)},
  });
}

std::optional<std::int64_t> chatGPTIPCInteger(double number) {
  if (!std::isfinite(number))
    return std::nullopt;
  // Cutting comes before the range test, so -0.5 becomes index 0 and not a negative one. The lower
  // bound is allowed because -2^63 fits; 2^63 itself does not.
  double cut = std::trunc(number);
  // 2^63 is exactly representable; everything below it converts.
  if (cut < -9223372036854775808.0 || cut >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(cut);
}

namespace {

using PatchFailure = ChatGPTConversationPatchFailure;
using Step = core::Expected<void, ChatGPTConversationPatchError>;

// ClientValue shows its containers read-only; a patch edits the value it
// owns in place so that a small change to a large state costs little. The
// values reached here are never const objects.
ClientValue::Object &editable(const ClientValue::Object &object) { return const_cast<ClientValue::Object &>(object); }
ClientValue::Array &editable(const ClientValue::Array &array) { return const_cast<ClientValue::Array &>(array); }

// Walks one path component per call and edits `target` in place at the last one. For the path
// ["a", 1] the first call finds member "a" and the second works on element 1 of its array. Steps
// before the last need an existing member or element; nothing is created on the way.
Step applyAt(std::string_view operation, const ClientValue::Array &path, std::size_t at,
             const std::optional<ClientValue> &value, ClientValue &target) {
  bool add = operation == "add";
  bool replace = operation == "replace";
  bool remove = operation == "remove";
  // Reached only with an empty path, since a recursive call is made only while components remain.
  // The operation then concerns the whole value.
  if (at == path.size()) {
    if ((add || replace) && value) {
      target = *value;
      return {};
    }
    if (remove) {
      target = ClientValue::null();
      return {};
    }
    return core::fail(PatchFailure::invalidPatch);
  }
  const ClientValue &component = path[at];
  bool last = at + 1 == path.size();
  if (const double *number = component.asNumber()) {
    auto index = chatGPTIPCInteger(*number);
    const ClientValue::Array *array = target.asArray();
    if (!index || *index < 0 || !array)
      return core::fail(PatchFailure::invalidPath);
    auto &elements = editable(*array);
    auto position = static_cast<std::uint64_t>(*index);
    if (!last) {
      if (position >= elements.size())
        return core::fail(PatchFailure::invalidPath);
      return applyAt(operation, path, at + 1, value, elements[position]);
    }
    if (add) {
      // `add` accepts the position equal to the size, which appends: index 2 in [1,2] gives a
      // third element. `replace` and `remove` need an existing element.
      if (!value || position > elements.size())
        return core::fail(PatchFailure::invalidPath);
      elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(position), *value);
      return {};
    }
    if (replace) {
      if (!value || position >= elements.size())
        return core::fail(PatchFailure::invalidPath);
      elements[position] = *value;
      return {};
    }
    if (remove) {
      if (position >= elements.size())
        return core::fail(PatchFailure::invalidPath);
      elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(position));
      return {};
    }
    return core::fail(PatchFailure::invalidPatch);
  }
  if (const std::string *key = component.asString()) {
    const ClientValue::Object *object = target.asObject();
    if (!object)
      return core::fail(PatchFailure::invalidPath);
    auto &members = editable(*object);
    if (!last) {
      auto member = members.find(*key);
      if (member == members.end())
        return core::fail(PatchFailure::invalidPath);
      return applyAt(operation, path, at + 1, value, member->second);
    }
    if (add || replace) {
      // A missing value at a key is `invalidPatch`, while at an index above it is `invalidPath`;
      // the tests pin both.
      if (!value)
        return core::fail(PatchFailure::invalidPatch);
      members.insert_or_assign(*key, *value);
      return {};
    }
    if (remove) {
      if (members.erase(*key) == 0)
        return core::fail(PatchFailure::invalidPath);
      return {};
    }
    return core::fail(PatchFailure::invalidPatch);
  }
  return core::fail(PatchFailure::invalidPath);
}

} // namespace

// `target` is this function's own copy, so a failure discards it and the caller's value stays as
// it was.
ChatGPTPatchResult applyConversationPatch(std::string_view operation, const ClientValue::Array &path,
                                          const std::optional<ClientValue> &value, ClientValue target) {
  auto step = applyAt(operation, path, 0, value, target);
  if (!step)
    return core::Unexpected(step.error());
  return target;
}

// Patches share one working `state`, so a later patch sees the effect of the earlier ones. On
// failure the changes made so far vanish with that local value.
ChatGPTPatchResult applyConversationPatches(const ClientValue::Array &patches, ClientValue state) {
  for (const auto &patch : patches) {
    const auto *members = patch.asObject();
    if (!members)
      return core::fail(PatchFailure::invalidPatch);
    auto op = members->find("op");
    auto path = members->find("path");
    if (op == members->end() || !op->second.asString() || path == members->end() || !path->second.asArray())
      return core::fail(PatchFailure::invalidPatch);
    std::optional<ClientValue> value;
    // An absent "value" stays empty while a JSON null becomes a held null, and `applyAt` treats
    // the two differently.
    if (auto found = members->find("value"); found != members->end())
      value = found->second;
    auto step = applyAt(*op->second.asString(), *path->second.asArray(), 0, value, state);
    if (!step)
      return core::Unexpected(step.error());
  }
  return state;
}

} // namespace vesk::clients

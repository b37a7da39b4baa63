/*
 * Turns one line of an adapter's output into a typed value: a response, a published state, a log,
 * a technique request, or a fault that says what was wrong. A line is decoded, classified by its
 * shape and then sorted by its method. A response's result stays an undecoded value at that point;
 * the three result readers further down decode it for the request it answers and check that it
 * belongs to the right client. Text that came from the adapter is shortened before it goes into a
 * fault, so a long line cannot make a long error. The functions share no state.
 */
#include "adapters/AdapterOutput.h"

#include <chrono>
#include <utility>
#include <vector>

#include "adapters/AdapterLimits.h"
#include "adapters/AdapterRPCMessage.h"
#include "adapters/AdapterRPCMethod.h"
#include "adapters/ClientValueCodec.h"
#include "core/Unicode.h"

namespace vesk::adapters {

namespace {

using domain::ClientValue;

// The flag stays false for faults found before the method is known and for those in a state or log
// message; the other faults pass it on.
AdapterOutputLine outputFault(AdapterProcessError error, bool afterEarlierState = false) {
  return AdapterOutputLine{AdapterOutputFault{std::move(error)}, afterEarlierState};
}

// A coder's failure as a fault's detail, and the key it names.
std::pair<std::string, std::string> codingFault(const json::CodingError &error) {
  if (error.detail.empty())
    return {error.message(), {}};
  // The text before the first colon and space is taken as the key, and the detail is kept whole:
  // "clientID: missing" gives the key "clientID". A detail without that separator gives an empty
  // key, which adapterProtocolFault leaves out.
  const auto colon = error.detail.find(": ");
  return {error.detail, colon == std::string::npos ? std::string() : error.detail.substr(0, colon)};
}

AdapterProcessError undecodable(std::string_view method, std::string_view prefix, const json::CodingError &error) {
  auto [what, key] = codingFault(error);
  return adapterProtocolFault(method, std::string(prefix) + what, key);
}

// The result of `method` read as `Record`; `check` says what is wrong with
// a record that reads, or nothing.
template <class Record, class Check>
AdapterProcessResult<Record> readResult(AdapterRPCMethod method, const ClientValue &result, Check check) {
  // The check runs only on a record that decoded, so it may use the fields freely. What it returns
  // completes a sentence that begins with "the result", and an empty string means that the record
  // is accepted.
  auto record = ClientValueCodec::decode<Record>(result);
  if (!record)
    return core::Unexpected(undecodable(rawValue(method), "the result: ", record.error()));
  if (std::string wrong = check(*record); !wrong.empty())
    return core::Unexpected(adapterProtocolFault(rawValue(method), "the result " + wrong));
  return std::move(*record);
}

// A message of no kind: says what makes it none.
AdapterProcessError noKind(const AdapterRPCMessage &message) {
  // Meant for messages that classify calls malformed. The tests go by elimination, so their order
  // matters: the last line is reached with an id and without a method or params, which leaves a
  // result and an error together as the cause.
  if (message.method)
    return adapterProtocolFault(*message.method, "a request or notification that carries a result or an error");
  if (!message.result && !message.error)
    return adapterProtocolFault("a message", "it has neither a method nor a result or an error");
  if (!message.id)
    return adapterProtocolFault("a response", "it has no id");
  if (message.params)
    return adapterProtocolFault("a response", "it carries params");
  return adapterProtocolFault("a response", "it carries both a result and an error");
}

} // namespace

std::string quotedAdapterText(std::string_view text) {
  if (text.size() <= maximumQuotedBytes)
    return std::string(text);
  // text[end] is the first byte left out, and it exists because the text is longer than the limit.
  // If it is a continuation byte, the cut moves back to the start of its character, which is
  // dropped whole: a cut between the two bytes of an accented letter moves back by one. The
  // ellipsis is added on top of the limit.
  std::size_t end = maximumQuotedBytes;
  // Not inside a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

// Works on characters where quotedAdapterText works on bytes. The window has room for one
// four-byte character more than is kept, so a cut can be noticed, and a character split at the
// window's end lies past those kept.
std::string quotedAdapterLineStart(std::string_view line) {
  // Four bytes a character at most: the rest is never looked at.
  std::vector<char32_t> start = core::unicode::scalars(line.substr(0, quotedLineScalars * 4 + 4));
  const bool cut = start.size() > quotedLineScalars || line.size() > quotedLineScalars * 4 + 4;
  if (start.size() > quotedLineScalars)
    start.resize(quotedLineScalars);
  // Control characters, DEL among them, are replaced one for one, so an escape or a tab printed by
  // the adapter does not reach the error's text raw.
  for (char32_t &scalar : start)
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F))
      scalar = 0xFFFD;
  return "\"" + core::unicode::fromScalars(start) + (cut ? "\u2026" : "") + "\"";
}

// Method, explanation and key are shortened separately, so a long method cannot push the
// explanation out. The key only extends `where`: method "x.y" with key "clientID" gives
// "x.y.clientID".
AdapterProcessError adapterProtocolFault(std::string_view method, std::string_view what, std::string_view key) {
  AdapterProcessError error(AdapterProcessFailure::malformedMessage,
                            quotedAdapterText(method) + ": " + quotedAdapterText(what));
  error.where = quotedAdapterText(method);
  if (!key.empty())
    error.where += "." + quotedAdapterText(key);
  return error;
}

AdapterProcessError adapterResponseToNothing(std::string_view id) {
  return adapterProtocolFault("a response", "its id '" + quotedAdapterText(id) + "' names no request waiting");
}

AdapterProcessError adapterUnanswered(std::string_view method, core::Nanoseconds timeout,
                                      AdapterProcessFailure kind) {
  AdapterProcessError error(kind);
  // Only a timeout gets a detail; other kinds carry just the method in `where`. The seconds are
  // cut, not rounded, so 1.5 s would read as 1 s.
  if (kind == AdapterProcessFailure::timeout)
    error.detail = quotedAdapterText(method) + " did not answer within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
  error.where = quotedAdapterText(method);
  return error;
}

AdapterOutputLine readAdapterOutputLine(std::string_view line, const domain::ClientID &client) {
  auto decoded = decodeAdapterMessage(line);
  if (!decoded) {
    // The start of the line finds what wrote it (a stray print); the
    // coder's own words are for a line that is JSON of the wrong shape.
    const json::CodingError &error = decoded.error();
    // Nesting that is too deep also counts as invalid JSON, but it is let through to the next
    // branch, where the coder's reason is given along with the start of the line.
    if (error.kind == json::CodingFailure::invalidJSON && error.detail != json::tooDeeplyNestedDetail)
      return outputFault(AdapterProcessError(AdapterProcessFailure::malformedMessage,
                                             "a line that is not JSON: " + quotedAdapterLineStart(line)));
    const std::string why = error.detail.empty() ? std::string(json::describe(error.kind)) : error.detail;
    return outputFault(AdapterProcessError(AdapterProcessFailure::malformedMessage,
                                           "a line that is not a protocol message: " + quotedAdapterLineStart(line) +
                                               ": " + quotedAdapterText(why)));
  }
  AdapterRPCMessage &message = *decoded;
  const auto kind = classify(message);
  // The code below relies on this return: it dereferences a response's id and its result or error,
  // and the method of anything else, without testing them again.
  if (kind == AdapterMessageKind::malformed)
    return outputFault(noKind(message));
  const bool isState = message.method && *message.method == rawValue(AdapterRPCMethod::publishState);
  const bool isLog = message.method && *message.method == rawValue(AdapterRPCMethod::log);
  // True for responses, which have no method, for technique requests and for unknown methods;
  // false for a state or a log.
  const bool afterEarlierState = !isState && !isLog;
  if (kind == AdapterMessageKind::response) {
    // An error sent by the adapter is still an answer to its request, so it travels inside the
    // response with the id and is not reported as a fault.
    if (message.error)
      return {AdapterOutputResponse{std::move(*message.id),
                                    core::Unexpected(AdapterProcessError::fromRemote(std::move(*message.error)))},
              afterEarlierState};
    return {AdapterOutputResponse{std::move(*message.id), std::move(*message.result)}, afterEarlierState};
  }
  const std::string &method = *message.method;
  const bool isNotification = kind == AdapterMessageKind::notification;
  if (isState) {
    if (!isNotification)
      return outputFault(adapterProtocolFault(method, "sent as a request, with an id"));
    if (!message.params)
      return outputFault(adapterProtocolFault(method, "it has no params"));
    auto snapshot = ClientValueCodec::decode<domain::ClientStateSnapshot>(*message.params);
    if (!snapshot)
      return outputFault(undecodable(method, "", snapshot.error()));
    // Checked after decoding, so a state that reads well but names another client is refused and
    // not passed on.
    if (snapshot->clientID != client)
      return outputFault(adapterProtocolFault(
          method, "the state is of client '" + quotedAdapterText(snapshot->clientID.rawValue) + "'"));
    return {AdapterOutputState{std::move(*snapshot)}, false};
  }
  if (isLog) {
    if (!isNotification)
      return outputFault(adapterProtocolFault(method, "sent as a request, with an id"));
    // The params are not looked at, so a log message is accepted whatever it carries.
    return {AdapterOutputLog{}, false};
  }
  // Only the prefix is compared, so a technique name that does not exist still comes out as a
  // request. An id is required because without one there is nothing to address the reply to.
  if (method.starts_with(techniqueMethodPrefix)) {
    if (isNotification)
      return outputFault(adapterProtocolFault(method, "sent as a notification, without an id"), afterEarlierState);
    // `method` refers into the message, so it is copied while the other parts are moved out.
    return {AdapterOutputTechniqueRequest{std::move(*message.id), method, std::move(message.params),
                                          std::move(message.traceContext)},
            afterEarlierState};
  }
  return outputFault(adapterProtocolFault(method, "not a method the host serves"), afterEarlierState);
}

AdapterProcessResult<domain::ClientStateSnapshot> readAdapterRefreshResult(const ClientValue &result,
                                                                           const domain::ClientID &client) {
  return readResult<domain::ClientStateSnapshot>(
      AdapterRPCMethod::refresh, result, [&](const domain::ClientStateSnapshot &snapshot) -> std::string {
        if (snapshot.clientID != client)
          return "is a state of client '" + quotedAdapterText(snapshot.clientID.rawValue) + "'";
        return {};
      });
}

AdapterProcessResult<domain::ClientActionResult> readAdapterActionResult(const ClientValue &result,
                                                                         const domain::ClientID &client,
                                                                         const core::Uuid &requestID) {
  return readResult<domain::ClientActionResult>(
      AdapterRPCMethod::execute, result, [&](const domain::ClientActionResult &action) -> std::string {
        // The request's id is compared before the clients, so an answer to another request is
        // reported as that even if its client differs too. A resulting state is optional; one that
        // is present must be of the same client.
        if (action.requestID != requestID)
          return "answers request " + action.requestID.string() + ", not " + requestID.string();
        if (action.clientID != client)
          return "is of client '" + quotedAdapterText(action.clientID.rawValue) + "'";
        if (action.resultingState && action.resultingState->clientID != client)
          return "has a resulting state of client '" + quotedAdapterText(action.resultingState->clientID.rawValue) +
                 "'";
        return {};
      });
}

AdapterProcessResult<domain::ClientAsset> readAdapterAssetResult(const ClientValue &result,
                                                                 const domain::ClientID &client,
                                                                 const std::string &token) {
  return readResult<domain::ClientAsset>(AdapterRPCMethod::asset, result,
                                         [&](const domain::ClientAsset &asset) -> std::string {
                                           if (asset.clientID != client)
                                             return "is of client '" + quotedAdapterText(asset.clientID.rawValue) +
                                                    "'";
                                           // The message does not repeat either token.
                                           if (asset.token != token)
                                             return "has another token";
                                           // Counts the decoded data: exactly 1,048,576 bytes
                                           // pass, one more is refused.
                                           if (asset.data.size() > AdapterLimits::maximumMessageBytes)
                                             return "holds more than 1 MiB of data";
                                           return {};
                                         });
}

} // namespace vesk::adapters

#pragma once

// What an adapter writes, read as what it asks of the host: one line of its
// standard output (a state, a log line, a response, a technique request,
// or a fault that ends the adapter), and a request's result read as the
// record the request expects. Nothing here holds state: whether a response
// names a request still waiting is the process's to know.
//
// A fault's detail quotes what the adapter wrote, which the Adapters page
// and every controller show: a method name or a coder's text may be as long
// as a line, so it is cut short, and the start of a line that is not the
// protocol is quoted with its control characters replaced.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/AdapterProcessError.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "domain/ClientAction.h"
#include "domain/ClientID.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ClientValue.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::adapters {

// What an adapter wrote is quoted up to this many bytes.
inline constexpr std::size_t maximumQuotedBytes = 160;
// A line that is not the protocol is quoted up to this many characters.
inline constexpr std::size_t quotedLineScalars = 40;

// `text` cut at `maximumQuotedBytes`, never inside a UTF-8 sequence, with
// "…" after a cut.
std::string quotedAdapterText(std::string_view text);
// The start of a line the adapter wrote, in double quotes: its first
// `quotedLineScalars` characters, a control character or a byte that is
// not UTF-8 as U+FFFD, and "…" when there is more.
std::string quotedAdapterLineStart(std::string_view line);
// A protocol fault of `method`: "<method>: <what>", found at `method` (and
// ".<key>" when the fault names one); both cut short.
AdapterProcessError adapterProtocolFault(std::string_view method, std::string_view what, std::string_view key = {});
// A response whose id names no request waiting: one never sent, or one
// that has already failed.
AdapterProcessError adapterResponseToNothing(std::string_view id);
// What every waiter of a request unanswered within `timeout` fails with:
// a time-out names the request ("<method> did not answer within 5 s"); a
// stop's own request that goes unanswered ends the others as the stop they
// are (`kind` terminated).
AdapterProcessError adapterUnanswered(std::string_view method, core::Nanoseconds timeout,
                                      AdapterProcessFailure kind);

// What one line of output asks of the host.
struct AdapterOutputFault {
  AdapterProcessError error; // ends the adapter
};
struct AdapterOutputState {
  domain::ClientStateSnapshot snapshot; // of the adapter's own client
};
struct AdapterOutputLog {}; // discarded unread
struct AdapterOutputResponse {
  std::string id;
  AdapterProcessResult<domain::ClientValue> answer; // an error response as `remote`
};
struct AdapterOutputTechniqueRequest {
  std::string id;
  std::string method; // starts with "technique."
  std::optional<domain::ClientValue> params;
  std::optional<observability::ObservabilityTraceContext> trace;
};

struct AdapterOutputLine {
  std::variant<AdapterOutputFault, AdapterOutputState, AdapterOutputLog, AdapterOutputResponse,
               AdapterOutputTechniqueRequest>
      what;
  // Whether a state read before this line is handed over before it is
  // acted on: for every message but a state or a log line (and a message
  // of no kind at all), so that what a reply or a request leads to never
  // precedes the state the adapter wrote first.
  bool afterEarlierState = false;
};

// One line of the adapter's standard output (without its line feed), from
// the adapter of client `client`.
AdapterOutputLine readAdapterOutputLine(std::string_view line, const domain::ClientID &client);

// A request's result read as its record and checked against the request;
// a fault names the method and what was wrong ("adapter.refresh: the
// result is a state of client 'x'").
AdapterProcessResult<domain::ClientStateSnapshot> readAdapterRefreshResult(const domain::ClientValue &result,
                                                                           const domain::ClientID &client);
AdapterProcessResult<domain::ClientActionResult> readAdapterActionResult(const domain::ClientValue &result,
                                                                         const domain::ClientID &client,
                                                                         const core::Uuid &requestID);
AdapterProcessResult<domain::ClientAsset> readAdapterAssetResult(const domain::ClientValue &result,
                                                                 const domain::ClientID &client,
                                                                 const std::string &token);

} // namespace vesk::adapters

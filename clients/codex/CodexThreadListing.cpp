/*
 * Asks the app-server for its threads and permission profiles and turns each answer into a
 * CodexResult. The overloads taking a client wrap it in a sender and hand over to those taking a
 * sender, which do the work over any channel. A thread listing follows cursors one request at a
 * time, gathering shared pages whose elements are read in place rather than copied out. Both
 * queries pass each awaited result through the same step, so a task that ended without an answer
 * becomes an ordinary failure.
 */
#include "clients/codex/CodexThreadListing.h"

#include <algorithm>
#include <utility>

namespace vesk::clients {

using domain::ClientValue;

namespace {

// A request whose task ended without an answer (its caller was cancelled)
// reads as the client having stopped under it, as the client's own
// handshake reads it.
template <class T>
CodexResult<T> answerOf(core::TaskResult<CodexResult<T>> result) {
  if (!result)
    return codexFailure(CodexAppServerFailure::terminated, result.error().message());
  // The inner result passes through as it is, so a failure the client reported keeps its own kind
  // and message.
  return std::move(*result);
}

CodexThreadQuerySender clientSender(std::shared_ptr<CodexAppServerClient> appServer) {
  // The closure shares ownership of the client, and the listing's coroutine holds the closure, so
  // the client outlives every await between pages.
  return [appServer = std::move(appServer)](std::string method, ClientValue params) {
    return appServer->request(std::move(method), std::move(params), false, codexThreadQueryTimeout);
  };
}

CodexKeptQuerySender keptClientSender(std::shared_ptr<CodexAppServerClient> appServer) {
  return [appServer = std::move(appServer)](std::string method, ClientValue params) {
    return appServer->requestKeepingAnswer(std::move(method), std::move(params), codexThreadQueryTimeout);
  };
}

} // namespace

ClientValue codexThreadListParameters(const std::optional<std::string> &cursor) {
  ClientValue::Array sourceKinds;
  for (const char *kind : {"cli", "vscode", "exec", "appServer", "subAgent", "subAgentReview", "subAgentCompact",
                           "subAgentThreadSpawn", "subAgentOther", "unknown"})
    sourceKinds.push_back(ClientValue::string(kind));
  ClientValue::Object params{
      {"sourceKinds", ClientValue::array(std::move(sourceKinds))},
      {"sortKey", ClientValue::string("recency_at")},
      {"sortDirection", ClientValue::string("desc")},
      {"limit", ClientValue::number(codexThreadListPageLimit)},
      {"archived", ClientValue::boolean(false)},
      {"useStateDbOnly", ClientValue::boolean(true)},
  };
  if (cursor)
    params.emplace("cursor", ClientValue::string(*cursor));
  return ClientValue::object(std::move(params));
}

// `page` must not be null, as it is dereferenced here and in forEach. A page without a "data"
// array is still kept and counts in comparisons, though it adds nothing to size().
void CodexThreadList::add(Page page) {
  if (const auto *elements = dataOf(*page))
    size_ += elements->size();
  pages_.push_back(std::move(page));
}

std::vector<ClientValue> CodexThreadList::threads() const {
  std::vector<ClientValue> threads;
  threads.reserve(size_);
  forEach([&threads](const ClientValue &thread) { threads.push_back(thread); });
  return threads;
}

const ClientValue::Array *CodexThreadList::dataOf(const ClientValue &page) {
  const auto *members = page.asObject();
  if (!members)
    return nullptr;
  auto data = members->find("data");
  return data == members->end() ? nullptr : data->second.asArray();
}

bool operator==(const CodexThreadList &a, const CodexThreadList &b) {
  // Differing totals settle it without looking at pages, and a shared pointer spares the deep
  // comparison. Page boundaries matter: 150 threads held as 100 + 50 do not equal the same 150
  // held as 75 + 75.
  return a.size_ == b.size_ &&
         std::equal(a.pages_.begin(), a.pages_.end(), b.pages_.begin(), b.pages_.end(),
                    [](const auto &x, const auto &y) { return x == y || *x == *y; });
}

core::Task<CodexResult<CodexThreadList>> listThreads(std::shared_ptr<CodexAppServerClient> appServer) {
  return listThreads(keptClientSender(std::move(appServer)));
}

core::Task<CodexResult<CodexThreadList>> listThreads(CodexKeptQuerySender send) {
  CodexThreadList threads;
  std::optional<std::string> cursor;
  for (std::size_t requests = 1;; ++requests) {
    // Built before the await: GCC 12 would destroy the call's temporaries twice.
    auto request = send("thread/list", codexThreadListParameters(cursor));
    auto page = answerOf(co_await std::move(request));
    if (!page)
      co_return core::Unexpected(std::move(page).error());
    // A null answer is treated like one that is not an object: the listing succeeds with the pages
    // gathered so far.
    const ClientValue::Object *members = *page ? (*page)->asObject() : nullptr;
    if (!members)
      co_return threads;
    auto next = members->find("nextCursor");
    const std::string *text = next == members->end() ? nullptr : next->second.asString();
    threads.add(*page);
    // Reaching the request limit also returns success, so with 20 full pages of 100 the list stops
    // at 2000 threads even if a cursor remains.
    if (!text || !domain::nonBlankString(*text) || requests == codexThreadListMaximumRequests)
      co_return threads;
    // Copied because `text` points into this round's page.
    cursor = *text;
  }
}

core::Task<CodexResult<ClientValue>> listPermissionProfiles(std::shared_ptr<CodexAppServerClient> appServer,
                                                            std::string cwd) {
  return listPermissionProfiles(clientSender(std::move(appServer)), std::move(cwd));
}

core::Task<CodexResult<ClientValue>> listPermissionProfiles(CodexThreadQuerySender send, std::string cwd) {
  ClientValue params = ClientValue::object({{"cwd", ClientValue::string(std::move(cwd))},
                                            {"limit", ClientValue::number(codexPermissionProfileLimit)}});
  auto request = send("permissionProfile/list", std::move(params));
  co_return answerOf(co_await std::move(request));
}

} // namespace vesk::clients

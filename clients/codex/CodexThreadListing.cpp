#include "clients/codex/CodexThreadListing.h"

#include <iterator>
#include <utility>

namespace vesk::clients {

using domain::ClientValue;

namespace {

// A request whose task ended without an answer (its caller was cancelled)
// reads as the client having stopped under it, as the client's own
// handshake reads it.
CodexResult<ClientValue> answerOf(core::TaskResult<CodexResult<ClientValue>> result) {
  if (!result)
    return codexFailure(CodexAppServerFailure::terminated, result.error().message());
  return std::move(*result);
}

CodexThreadQuerySender clientSender(std::shared_ptr<CodexAppServerClient> appServer) {
  return [appServer = std::move(appServer)](std::string method, ClientValue params) {
    return appServer->request(std::move(method), std::move(params), false, codexThreadQueryTimeout);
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

core::Task<CodexResult<std::vector<ClientValue>>> listThreads(std::shared_ptr<CodexAppServerClient> appServer) {
  return listThreads(clientSender(std::move(appServer)));
}

core::Task<CodexResult<std::vector<ClientValue>>> listThreads(CodexThreadQuerySender send) {
  std::vector<ClientValue> threads;
  std::optional<std::string> cursor;
  for (std::size_t requests = 1;; ++requests) {
    // Built before the await: GCC 12 would destroy the call's temporaries twice.
    auto request = send("thread/list", codexThreadListParameters(cursor));
    auto page = answerOf(co_await std::move(request));
    if (!page)
      co_return core::Unexpected(std::move(page).error());
    ClientValue::Object *members = page->asMutableObject();
    if (!members)
      co_return threads;
    if (auto data = members->find("data"); data != members->end())
      if (ClientValue::Array *elements = data->second.asMutableArray()) {
        if (threads.empty())
          threads = std::move(*elements);
        else
          threads.insert(threads.end(), std::make_move_iterator(elements->begin()),
                         std::make_move_iterator(elements->end()));
      }
    auto next = members->find("nextCursor");
    const std::string *text = next == members->end() ? nullptr : next->second.asString();
    if (!text || !domain::nonBlankString(*text) || requests == codexThreadListMaximumRequests)
      co_return threads;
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

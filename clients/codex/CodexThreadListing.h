#pragma once

// The two queries by which the Codex service learns which threads exist and
// which permission profiles apply to a folder, asked of the app-server.
// Neither keeps state between calls; both are tasks that await the client,
// one request at a time, and continue on the executor they were awaited
// from.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/codex/CodexAppServerClient.h"
#include "core/Task.h"
#include "domain/ClientValue.h"

namespace vesk::clients {

inline constexpr core::Nanoseconds codexThreadQueryTimeout = std::chrono::seconds(20);
// 20 pages of 100 cover every thread a slot could show many times over; a
// server that keeps handing out cursors must not keep the refresh forever.
inline constexpr std::size_t codexThreadListMaximumRequests = 20;
inline constexpr double codexThreadListPageLimit = 100;
inline constexpr double codexPermissionProfileLimit = 100;

// The "thread/list" parameters, the same on every page; "cursor" only from
// the second page on, exactly as the previous page gave it.
domain::ClientValue codexThreadListParameters(const std::optional<std::string> &cursor);

// Sends one request with discardResult false and the 20 s limit, and
// awaits its answer: the client itself, or a channel the client sits behind.
using CodexThreadQuerySender =
    std::function<core::Task<CodexResult<domain::ClientValue>>(std::string method, domain::ClientValue params)>;

// Every thread object of every page, in the order received, neither
// de-duplicated nor re-sorted. A page that is not an object ends the
// listing; a "data" that is not an array adds nothing but its cursor is
// still followed; a missing, non-string or blank "nextCursor" ends it.
// Any request error drops the pages gathered and is returned as it came.
core::Task<CodexResult<std::vector<domain::ClientValue>>>
listThreads(std::shared_ptr<CodexAppServerClient> appServer);
core::Task<CodexResult<std::vector<domain::ClientValue>>> listThreads(CodexThreadQuerySender send);

// The raw "permissionProfile/list" result for `cwd`, sent unchanged; there
// is no paging.
core::Task<CodexResult<domain::ClientValue>> listPermissionProfiles(std::shared_ptr<CodexAppServerClient> appServer,
                                                                    std::string cwd);
core::Task<CodexResult<domain::ClientValue>> listPermissionProfiles(CodexThreadQuerySender send, std::string cwd);

} // namespace vesk::clients

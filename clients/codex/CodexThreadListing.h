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

// The same, for a question asked at every refresh: an answer the same as
// the last may come back as the same value (CodexAppServerClient's
// requestKeepingAnswer).
using CodexKeptQuerySender = std::function<core::Task<CodexResult<std::shared_ptr<const domain::ClientValue>>>(
    std::string method, domain::ClientValue params)>;

// The threads of a listing as its pages hold them. Each page is the value
// its answer decoded to, shared with the client that kept it, so a list
// answered as before is made of the same pages and compares in a step per
// page.
class CodexThreadList {
public:
  using Page = std::shared_ptr<const domain::ClientValue>;

  void add(Page page);
  std::size_t size() const { return size_; }
  // Each thread, in order: the elements of each page's "data" array.
  template <class Visit>
  void forEach(Visit &&visit) const {
    for (const auto &page : pages_)
      if (const auto *elements = dataOf(*page))
        for (const auto &thread : *elements)
          visit(thread);
  }
  std::vector<domain::ClientValue> threads() const;
  const std::vector<Page> &pages() const { return pages_; }

  // The same pages: each the same value, or an equal one.
  friend bool operator==(const CodexThreadList &a, const CodexThreadList &b);

private:
  static const domain::ClientValue::Array *dataOf(const domain::ClientValue &page);
  std::vector<Page> pages_;
  std::size_t size_ = 0;
};

// Every thread object of every page, in the order received, neither
// de-duplicated nor re-sorted. A page that is not an object ends the
// listing; a "data" that is not an array adds nothing but its cursor is
// still followed; a missing, non-string or blank "nextCursor" ends it.
// Any request error drops the pages gathered and is returned as it came.
core::Task<CodexResult<CodexThreadList>> listThreads(std::shared_ptr<CodexAppServerClient> appServer);
core::Task<CodexResult<CodexThreadList>> listThreads(CodexKeptQuerySender send);

// The raw "permissionProfile/list" result for `cwd`, sent unchanged; there
// is no paging.
core::Task<CodexResult<domain::ClientValue>> listPermissionProfiles(std::shared_ptr<CodexAppServerClient> appServer,
                                                                    std::string cwd);
core::Task<CodexResult<domain::ClientValue>> listPermissionProfiles(CodexThreadQuerySender send, std::string cwd);

} // namespace vesk::clients

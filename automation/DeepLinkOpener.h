#pragma once

// Opens a URL after checking its scheme against an allow-list that the
// caller supplies. Used on the main thread.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "automation/AutomationError.h"
#include "platform/workspace/Workspace.h"

namespace vesk::automation {

class DeepLinkOpener {
public:
  // Returns true when the system accepted the URL.
  using OpenOperation = std::function<bool(std::string_view url)>;

  // Why a refused URL was refused, when the system says; none for the
  // default sentence.
  using RefusalReason = std::function<std::optional<std::string>(std::string_view url)>;

  explicit DeepLinkOpener(OpenOperation open, RefusalReason refusal = {});
  // The default open operation: the workspace's, which must outlive it.
  static OpenOperation workspaceOpen(platform::Workspace &workspace);
  // The workspace's reason for a refusal, which must outlive it.
  static RefusalReason workspaceRefusal(platform::Workspace &workspace);

  // The text before the first ":" when it is a letter followed by letters,
  // digits, "+", "-" or "."; otherwise the URL has no scheme.
  static std::optional<std::string> scheme(std::string_view url);

  // An absent allow-list allows every scheme; an empty one refuses all. The
  // comparison is exact: case counts, and the scheme is taken as spelled.
  AutomationResult<void> open(std::string_view url,
                              const std::optional<std::set<std::string>> &allowedSchemes) const;

private:
  OpenOperation open_;
  RefusalReason refusal_;
};

} // namespace vesk::automation

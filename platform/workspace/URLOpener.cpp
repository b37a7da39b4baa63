/*
 * Wraps a workspace's URL opening in a callable that turns a false result into an error.
 */
#include "platform/workspace/URLOpener.h"

#include "platform/workspace/Workspace.h"

namespace vesk::platform {

URLOpener workspaceURLOpener(Workspace &workspace) {
  return [&workspace](std::string_view url) -> URLOpening {
    if (workspace.openURL(url))
      return {};
    // The reason is asked for only after openURL has refused this same URL.
    return core::Unexpected(URLRefusal{workspace.urlRefusalReason(url)});
  };
}

} // namespace vesk::platform

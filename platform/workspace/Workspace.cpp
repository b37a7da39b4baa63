#include "platform/workspace/Workspace.h"

namespace vesk::platform {

std::string_view describe(WorkspaceFailure failure) {
  switch (failure) {
  case WorkspaceFailure::openFailed:
    return "The application could not be opened";
  }
  return "The workspace failed";
}

} // namespace vesk::platform

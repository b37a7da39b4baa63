#pragma once

// The pasteboard where no clipboard answers: always empty, and every write
// is refused.

#include "platform/pasteboard/Pasteboard.h"

namespace vesk::platform {

class UnavailablePasteboard final : public Pasteboard {
public:
  std::int64_t changeCount() override { return 0; }
  std::size_t itemCount() override { return 0; }
  std::vector<std::string> types(std::size_t) override { return {}; }
  std::optional<core::Data> data(std::size_t, std::string_view) override { return std::nullopt; }
  std::int64_t clearContents() override { return 0; }
  bool setString(std::string_view, std::string_view) override { return false; }
  bool writeItems(const std::vector<PasteboardItem> &) override { return false; }
};

} // namespace vesk::platform

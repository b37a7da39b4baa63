#pragma once

// The simulated pasteboard: items in memory with a change count, another
// application's takeover, and types that cannot be read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pasteboard/Pasteboard.h"

namespace vesk::platform {

class SimulatedPasteboard : public Pasteboard {
public:
  // Another application takes the pasteboard over with these items.
  void copyFromOtherApplication(const std::vector<PasteboardItem> &items);
  // Reading this type of this item fails.
  void failPasteboardRead(std::size_t itemIndex, std::string type);
  // Every setString is refused (nothing is written) until allowed again.
  void failStringWrites(bool flag) { stringWritesFail_ = flag; }

  // The pasteboard's items as written (unreadable types included).
  const std::vector<PasteboardItem> &pasteboardItems() const { return pasteboard_; }

  std::int64_t changeCount() override { return changeCount_; }
  std::size_t itemCount() override { return pasteboard_.size(); }
  std::vector<std::string> types(std::size_t itemIndex) override;
  std::optional<core::Data> data(std::size_t itemIndex, std::string_view type) override;
  std::int64_t clearContents() override;
  bool setString(std::string_view text, std::string_view type) override;
  bool writeItems(const std::vector<PasteboardItem> &items) override;

private:
  std::vector<PasteboardItem> pasteboard_;
  std::vector<std::pair<std::size_t, std::string>> unreadablePasteboardTypes_;
  std::int64_t changeCount_ = 0;
  bool stringWritesFail_ = false;
};

} // namespace vesk::platform

#pragma once

// The Whisper speech models the host offers, with the exact size of each
// model file. The Codex client and the dictation service read it whatever
// engine is current; the downloader fetches its entries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::dictation {

struct WhisperModelCatalog {
  struct Entry {
    std::string_view id;
    std::string_view displayName;
    std::string_view fileName;
    std::uint64_t sizeBytes = 0;

    friend bool operator==(const Entry &, const Entry &) = default;
  };

  static constexpr std::array<Entry, 4> entries{{
      {"tiny", "Tiny", "ggml-tiny.bin", 77'691'713},
      {"base", "Base", "ggml-base.bin", 147'951'465},
      {"small", "Small", "ggml-small.bin", 487'601'967},
      {"large-v3-turbo-q5_0", "Large v3 Turbo", "ggml-large-v3-turbo-q5_0.bin", 574'041'195},
  }};
  // The model chosen until the user picks another.
  static constexpr std::string_view defaultModelID = "large-v3-turbo-q5_0";

  // The first entry with this id.
  static std::optional<Entry> entry(std::string_view id) {
    for (const auto &candidate : entries)
      if (candidate.id == id)
        return candidate;
    return std::nullopt;
  }

  // The entry as the dictation state lists it.
  static domain::TranscriptionModelDescriptor descriptor(const Entry &entry, bool isInstalled) {
    return {std::string(entry.id), std::string(entry.displayName), std::string(entry.fileName), entry.sizeBytes,
            isInstalled};
  }
};

} // namespace vesk::dictation

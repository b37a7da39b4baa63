#pragma once

// Where whisper.cpp's command-line tool and the selected model file are:
// asked afresh each time (nothing is cached, so a tool or model added or
// removed is seen at the next question), in a fixed order of places.
//
// The tool: the path stored under "transcription.localWhisper.executablePath",
// then "whisper-cli" beside the program (the bundled tool), then the fixed
// places; the first that is a regular file this user may execute.
// The model: the path stored under "transcription.localWhisper.modelPath",
// then each snapshot of the model repository in the Hugging Face hub's
// cache (in folder-name order), then "~/.cache/whisper.cpp"; the first that
// is a regular file of exactly the catalogue's size. The hub keeps its
// snapshot files as links into its blob folder, so links are followed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/WhisperModelCatalog.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::dictation {

// Settings read here (none is written).
inline constexpr std::string_view whisperExecutablePathKey = "transcription.localWhisper.executablePath";
inline constexpr std::string_view whisperModelPathKey = "transcription.localWhisper.modelPath";
inline constexpr std::string_view whisperSelectedModelIDKey = "transcription.localWhisper.selectedModelID";

// The places looked in besides the settings and the user's folders.
struct WhisperRuntimePlaces {
  // The program's folder, where a bundled "whisper-cli" lies; none when
  // the system cannot say.
  std::optional<std::filesystem::path> programDirectory;
  // Where the tool is installed, in order: the user's own programs
  // ("~/.local/bin", added by `standard`), a build installed by hand
  // ("/usr/local/bin"), then the distribution's package ("/usr/bin").
  std::vector<std::filesystem::path> fixedExecutables{"/usr/local/bin/whisper-cli", "/usr/bin/whisper-cli"};

  // The running program's folder, "~/.local/bin", and the fixed places.
  static WhisperRuntimePlaces standard();
};

class LocalWhisperRuntimeResolver {
public:
  LocalWhisperRuntimeResolver(const platform::UserDefaults &defaults, WhisperRuntimePlaces places)
      : defaults_(&defaults), places_(std::move(places)) {}

  // The bundled tool: "whisper-cli" beside the program, when a file is
  // there.
  std::optional<std::filesystem::path> applicationExecutableURL() const;
  // The tool to run; none when no candidate is an executable file.
  std::optional<std::filesystem::path> executableURL() const;
  // $HF_HUB_CACHE; else $HF_HOME, else "~/.cache/huggingface", followed by
  // "hub". A variable that is set but empty counts as unset.
  std::filesystem::path hubCacheDirectory() const;
  // The file in each snapshot of the model repository in the hub's cache,
  // snapshots in ascending order of their folder names; none when that
  // folder cannot be listed.
  std::vector<std::filesystem::path> hubSnapshotCandidates(std::string_view fileName) const;
  // The model file for the entry; none when no candidate has its size.
  std::optional<std::filesystem::path> modelURL(const WhisperModelCatalog::Entry &entry) const;
  // Where the tool and a model were looked for, as a person reads it, for
  // when none was found: "no whisper-cli program (looked beside the host
  // and in ~/.local/bin, /usr/local/bin and /usr/bin)", "no Base model file
  // (ggml-base.bin) in ~/.cache/whisper.cpp or in the Hugging Face cache".
  // A path set in the settings comes first; the home folder reads "~".
  std::string missingExecutableText() const;
  std::string missingModelText(const WhisperModelCatalog::Entry &entry) const;
  // The stored model id's entry; the default model for a missing or
  // unknown id.
  static WhisperModelCatalog::Entry selectedModelEntry(const platform::UserDefaults &defaults);

private:
  const platform::UserDefaults *defaults_;
  WhisperRuntimePlaces places_;
};

// Whether the path names a regular file (links followed) this user may
// execute.
bool isExecutableFile(const std::filesystem::path &path);

} // namespace vesk::dictation

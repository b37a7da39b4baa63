/*
 * Checks which tool and which model file the resolver picks when several candidates exist, and
 * what it reports when there are none. The larger tests are tables: each case plants files, stored
 * settings or environment variables in a new RuntimeFixture, then a resolver built from that
 * fixture is asked and its answer compared with the path or text the case expects. Planting has to
 * come before asking, since the answers depend on what is on disk at that moment. Tool candidates
 * are judged by being runnable files, model candidates by their exact byte size.
 */
#include "dictation/engines/LocalWhisperRuntimeResolver.h"

#include <gtest/gtest.h>

#include <functional>

#include "dictation/engines/testing/DictationEngineTestSupport.h"
#include "platform/settings/MemoryUserDefaults.h"

namespace vesk::dictation {
namespace {

using testing::EngineScratch;

// A temporary home with the program's folder and two fixed places of the
// tool (the user's own programs, and one beside the home) inside it.
struct RuntimeFixture {
  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration.
  EngineScratch scratch;
  platform::MemoryUserDefaults defaults;
  std::filesystem::path program = scratch / "program";
  std::filesystem::path userLocal = scratch.home() / ".local/bin/whisper-cli";
  std::filesystem::path usrLocal = scratch / "usr/local/bin/whisper-cli";

  // Builds a new resolver over the fixture's own places, so a whisper-cli installed on the machine
  // cannot decide a result. The order of fixedExecutables matters: the user's folder comes before
  // the one under usr/local, and the missing-tool text names them in that order.
  LocalWhisperRuntimeResolver resolver() {
    WhisperRuntimePlaces places;
    places.programDirectory = program;
    places.fixedExecutables = {userLocal, usrLocal};
    return LocalWhisperRuntimeResolver(defaults, places);
  }
  // Hands back the path of the script, so a case can plant a tool and store its path in one
  // expression. Mode 0644 gives a file that exists but has no execute bit.
  std::filesystem::path tool(const std::filesystem::path &file, mode_t mode = 0755) {
    std::filesystem::create_directories(file.parent_path());
    return automation::testing::writeScript(file, "exit 0", mode);
  }
  // Follows the layout of the Hugging Face cache: hub "h" and snapshot "abc" give
  // h/models--ggerganov--whisper.cpp/snapshots/abc/ and then the entry's file name. It only
  // composes the path and creates nothing.
  std::filesystem::path hubFile(const std::filesystem::path &hub, const std::string &snapshot,
                                const WhisperModelCatalog::Entry &entry) {
    return hub / "models--ggerganov--whisper.cpp" / "snapshots" / snapshot / entry.fileName;
  }
};

TEST(WhisperRuntime, TheToolIsTheFirstExecutableCandidateInOrder) {
  struct Case {
    const char *name;
    std::function<void(RuntimeFixture &)> arrange;
    std::function<std::optional<std::filesystem::path>(RuntimeFixture &)> expected;
  };
  // With both tools present, a case whose stored path is rejected must fall back to the program
  // folder's copy, which also shows that the later places do not jump ahead of it.
  auto bundledAndUsers = [](RuntimeFixture &f) {
    f.tool(f.program / "whisper-cli");
    f.tool(f.userLocal);
  };
  const std::vector<Case> cases = {
      {"the program folder's tool before the user's own", bundledAndUsers,
       [](RuntimeFixture &f) { return f.program / "whisper-cli"; }},
      {"an executable stored path first",
       [&](RuntimeFixture &f) {
         bundledAndUsers(f);
         f.defaults.setString(whisperExecutablePathKey, f.tool(f.scratch / "mine/whisper").string());
       },
       [](RuntimeFixture &f) { return f.scratch / "mine/whisper"; }},
      {"a stored path to a missing file is passed over",
       [&](RuntimeFixture &f) {
         bundledAndUsers(f);
         // Nothing is ever created at this path, so the setting alone must not be enough to win.
         f.defaults.setString(whisperExecutablePathKey, (f.scratch / "gone").string());
       },
       [](RuntimeFixture &f) { return f.program / "whisper-cli"; }},
      {"a stored path to a file that may not run is passed over",
       [&](RuntimeFixture &f) {
         bundledAndUsers(f);
         f.defaults.setString(whisperExecutablePathKey, f.tool(f.scratch / "plain", 0644).string());
       },
       [](RuntimeFixture &f) { return f.program / "whisper-cli"; }},
      {"a stored path to a folder is passed over",
       [&](RuntimeFixture &f) {
         bundledAndUsers(f);
         // Folders normally carry execute bits too, so a check of permissions alone would take
         // this one for a program.
         std::filesystem::create_directories(f.scratch / "folder");
         f.defaults.setString(whisperExecutablePathKey, (f.scratch / "folder").string());
       },
       [](RuntimeFixture &f) { return f.program / "whisper-cli"; }},
      {"a program folder's file that may not run gives the next place",
       [](RuntimeFixture &f) {
         // No file exists at userLocal in this case, so two places are passed over before usrLocal
         // answers: one for its mode, one for being absent.
         f.tool(f.program / "whisper-cli", 0644);
         f.tool(f.usrLocal);
       },
       [](RuntimeFixture &f) { return f.usrLocal; }},
      {"nothing anywhere", [](RuntimeFixture &) {}, [](RuntimeFixture &) { return std::nullopt; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps planted files and stored paths from leaking into the next
    // one.
    RuntimeFixture fixture;
    c.arrange(fixture);
    EXPECT_EQ(fixture.resolver().executableURL(), c.expected(fixture));
  }
}

// What is missing is said with where it was looked for: the settings'
// path first, the home folder as "~".
TEST(WhisperRuntime, WhatIsMissingSaysWhereItWasLookedFor) {
  // The entry is dereferenced without a check, so "base" has to stay an id of the catalogue.
  const auto entry = *WhisperModelCatalog::entry("base");
  struct Case {
    const char *name;
    std::function<void(RuntimeFixture &)> arrange;
    // Computed from the fixture because the text contains the scratch folder's path, which is
    // known only once the fixture exists. The model text has no such part and can be a plain
    // string.
    std::function<std::string(RuntimeFixture &)> tool;
    std::string model;
  };
  // The message names folders rather than files, hence the parent path. This one is expected in
  // full, not shortened to "~".
  auto usrLocal = [](RuntimeFixture &f) { return f.usrLocal.parent_path().string(); };
  const std::vector<Case> cases = {
      {"nothing set", [](RuntimeFixture &) {},
       [&](RuntimeFixture &f) {
         return "no whisper-cli program (looked beside the host and in ~/.local/bin and " + usrLocal(f) + ")";
       },
       "no Base model file (ggml-base.bin) in ~/.cache/whisper.cpp or in the Hugging Face cache"},
      {"both paths set",
       [](RuntimeFixture &f) {
         // This path lies under the home folder and must appear as ~/tools/whisper, while the
         // model path below lies outside it and must appear unchanged. Neither file is created, so
         // both are still reported missing.
         f.defaults.setString(whisperExecutablePathKey, (f.scratch.home() / "tools/whisper").string());
         f.defaults.setString(whisperModelPathKey, "/srv/models/base.bin");
       },
       [&](RuntimeFixture &f) {
         return "no whisper-cli program (looked at ~/tools/whisper, beside the host and in ~/.local/bin and " +
                usrLocal(f) + ")";
       },
       "no Base model file (ggml-base.bin) at /srv/models/base.bin, in ~/.cache/whisper.cpp or in the Hugging Face "
       "cache"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture fixture;
    c.arrange(fixture);
    EXPECT_EQ(fixture.resolver().missingExecutableText(), c.tool(fixture));
    EXPECT_EQ(fixture.resolver().missingModelText(entry), c.model);
  }
}

TEST(WhisperRuntime, TheStandardPlacesAreWhereLinuxKeepsPrograms) {
  // Has to exist before standard() is called, as the expected first place lies in the scratch
  // home. Comparing whole vectors fixes the order and rules out extra places.
  testing::EngineScratch scratch;
  EXPECT_EQ(WhisperRuntimePlaces::standard().fixedExecutables,
            (std::vector<std::filesystem::path>{scratch.home() / ".local/bin/whisper-cli", "/usr/local/bin/whisper-cli",
                                                "/usr/bin/whisper-cli"}));
}

TEST(WhisperRuntime, TheModelIsTheFirstCandidateOfExactlyTheCatalogueSize) {
  const auto entry = *WhisperModelCatalog::entry("tiny");
  struct Case {
    const char *name;
    std::function<void(RuntimeFixture &)> arrange;
    std::function<std::optional<std::filesystem::path>(RuntimeFixture &)> expected;
  };
  // The download folder's copy. It takes the entry by value and serves both to plant the file and,
  // in some cases, as the expected answer.
  auto cacheCopy = [entry](RuntimeFixture &f) { return f.scratch.home() / ".cache/whisper.cpp" / entry.fileName; };
  auto defaultHub = [](RuntimeFixture &f) { return f.scratch.home() / ".cache/huggingface/hub"; };
  const std::vector<Case> cases = {
      {"HF_HUB_CACHE is the hub folder itself",
       [&](RuntimeFixture &f) {
         // The variable names the folder that directly holds the "models--" folder, so no "hub" is
         // added to it.
         testing::sparseFile(f.hubFile(f.scratch / "hubcache", "abc", entry), entry.sizeBytes);
         ::setenv("HF_HUB_CACHE", (f.scratch / "hubcache").c_str(), 1);
       },
       [&](RuntimeFixture &f) { return f.hubFile(f.scratch / "hubcache", "abc", entry); }},
      {"HF_HOME is followed by hub",
       [&](RuntimeFixture &f) {
         // Here the file sits one level deeper: for HF_HOME=x the search goes to x/hub.
         testing::sparseFile(f.hubFile(f.scratch / "hfhome/hub", "abc", entry), entry.sizeBytes);
         ::setenv("HF_HOME", (f.scratch / "hfhome").c_str(), 1);
       },
       [&](RuntimeFixture &f) { return f.hubFile(f.scratch / "hfhome/hub", "abc", entry); }},
      {"an empty HF_HOME counts as unset",
       [&](RuntimeFixture &f) { testing::sparseFile(f.hubFile(defaultHub(f), "abc", entry), entry.sizeBytes); },
       [&](RuntimeFixture &f) { return f.hubFile(defaultHub(f), "abc", entry); }},
      {"of two right snapshots, the first by folder name",
       [&](RuntimeFixture &f) {
         // "bbb" is made before "aaa", so an answer that followed creation order would fail.
         testing::sparseFile(f.hubFile(defaultHub(f), "bbb", entry), entry.sizeBytes);
         testing::sparseFile(f.hubFile(defaultHub(f), "aaa", entry), entry.sizeBytes);
       },
       [&](RuntimeFixture &f) { return f.hubFile(defaultHub(f), "aaa", entry); }},
      {"a snapshot copy of another size is passed over",
       [&](RuntimeFixture &f) {
         // "aaa" comes first by name but is one byte too large, so the search must go on to "bbb"
         // instead of giving up on the hub.
         testing::sparseFile(f.hubFile(defaultHub(f), "aaa", entry), entry.sizeBytes + 1);
         testing::sparseFile(f.hubFile(defaultHub(f), "bbb", entry), entry.sizeBytes);
       },
       [&](RuntimeFixture &f) { return f.hubFile(defaultHub(f), "bbb", entry); }},
      {"a snapshot's link into the hub's blobs is followed",
       [&](RuntimeFixture &f) {
         auto blob = defaultHub(f) / "models--ggerganov--whisper.cpp/blobs/0123";
         testing::sparseFile(blob, entry.sizeBytes);
         auto link = f.hubFile(defaultHub(f), "aaa", entry);
         std::filesystem::create_directories(link.parent_path());
         // A relative target is resolved from the link's own folder: from snapshots/aaa, two steps
         // up reach the repository's folder, and blobs/0123 is found there. The expected answer is
         // the path of the link, not of the blob.
         std::filesystem::create_symlink("../../blobs/0123", link);
       },
       [&](RuntimeFixture &f) { return f.hubFile(defaultHub(f), "aaa", entry); }},
      {"the download folder after the hub",
       [&](RuntimeFixture &f) { testing::sparseFile(cacheCopy(f), entry.sizeBytes); }, cacheCopy},
      {"a download one byte short is no model",
       [&](RuntimeFixture &f) { testing::sparseFile(cacheCopy(f), entry.sizeBytes - 1); },
       [](RuntimeFixture &) { return std::nullopt; }},
      {"a stored path of the right size before the hub and the download folder",
       [&](RuntimeFixture &f) {
         // All three files have the right size, so only the order of the places can decide.
         testing::sparseFile(f.hubFile(defaultHub(f), "aaa", entry), entry.sizeBytes);
         testing::sparseFile(cacheCopy(f), entry.sizeBytes);
         testing::sparseFile(f.scratch / "mine.bin", entry.sizeBytes);
         f.defaults.setString(whisperModelPathKey, (f.scratch / "mine.bin").string());
       },
       [](RuntimeFixture &f) { return f.scratch / "mine.bin"; }},
      {"a stored path of another size is passed over",
       [&](RuntimeFixture &f) {
         testing::sparseFile(cacheCopy(f), entry.sizeBytes);
         // The stored file exists but has 1000 bytes, and its size rules it out just as a missing
         // file would be.
         testing::sparseFile(f.scratch / "mine.bin", 1000);
         f.defaults.setString(whisperModelPathKey, (f.scratch / "mine.bin").string());
       },
       cacheCopy},
      {"a folder of the model's name is no model",
       [&](RuntimeFixture &f) { std::filesystem::create_directories(cacheCopy(f)); },
       [](RuntimeFixture &) { return std::nullopt; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture fixture;
    c.arrange(fixture);
    EXPECT_EQ(fixture.resolver().modelURL(entry), c.expected(fixture));
  }
}

TEST(WhisperRuntime, TheSelectedModelIsTheStoredIdsEntryElseTheDefault) {
  platform::MemoryUserDefaults defaults;
  EXPECT_EQ(LocalWhisperRuntimeResolver::selectedModelEntry(defaults).id, "large-v3-turbo-q5_0");
  defaults.setString(whisperSelectedModelIDKey, "base");
  EXPECT_EQ(LocalWhisperRuntimeResolver::selectedModelEntry(defaults).id, "base");
  // An id that the catalogue does not have, as a setting may still hold after a model is dropped,
  // must give the default entry rather than no entry.
  defaults.setString(whisperSelectedModelIDKey, "medium-removed");
  EXPECT_EQ(LocalWhisperRuntimeResolver::selectedModelEntry(defaults).id, "large-v3-turbo-q5_0");
}

TEST(WhisperRuntime, EachQuestionLooksAgain) {
  RuntimeFixture fixture;
  // This one resolver is kept for the whole test. A result remembered from an earlier call,
  // whether found or missing, would break one of the later checks.
  auto resolver = fixture.resolver();
  const auto entry = *WhisperModelCatalog::entry("base");
  EXPECT_FALSE(resolver.executableURL());
  EXPECT_FALSE(resolver.modelURL(entry));
  fixture.tool(fixture.userLocal);
  auto model = fixture.scratch.home() / ".cache/whisper.cpp" / entry.fileName;
  testing::sparseFile(model, entry.sizeBytes);
  EXPECT_EQ(resolver.executableURL(), fixture.userLocal);
  EXPECT_EQ(resolver.modelURL(entry), model);
  // Removal is checked as well as arrival, because a remembered path would still be returned after
  // its file is gone.
  std::filesystem::remove(fixture.userLocal);
  std::filesystem::remove(model);
  EXPECT_FALSE(resolver.executableURL());
  EXPECT_FALSE(resolver.modelURL(entry));
}

} // namespace
} // namespace vesk::dictation

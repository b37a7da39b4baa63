/*
 * Stands in for Cursor on a simulated desktop by writing a minimal bundle, installing it and
 * launching or ending processes under its identifier. The desktop holds the processes and posted
 * events; `FakeCursor` asks it anew on each call and caches neither.
 */
#include "clients/cursor/testing/FakeCursor.h"

#include <fstream>
#include <stdexcept>
#include <variant>

#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::cursor::testing {

namespace {

// The bundle's plist, the launch and the lookup of running instances share this value; were they
// to differ, `processIdentifier` would not find what `launch` started.
constexpr const char *identifier = "com.todesktop.230313mzl4w4u92";

} // namespace

void writeCursorBundle(const std::filesystem::path &bundleFolder, const std::string &version) {
  std::filesystem::create_directories(bundleFolder / "Contents");
  std::ofstream plist(bundleFolder / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc);
  plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << identifier
        << "</string><key>CFBundleName</key><string>Cursor</string>"
           "<key>CFBundleShortVersionString</key><string>"
        << version << "</string></dict></plist>\n";
  // A failed open makes the writes after it fail as well, so one test at the end covers both.
  if (!plist)
    throw std::runtime_error("the Cursor bundle could not be written");
}

FakeCursor::FakeCursor(platform::SimulatedDesktop &desktop, std::filesystem::path bundleFolder, std::string version)
    : desktop_(desktop), bundleFolder_(std::move(bundleFolder)) {
  // The bundle must be on disk before the desktop is asked to install it. The member is used
  // because the parameter has been moved from.
  writeCursorBundle(bundleFolder_, version);
  if (!desktop_.installApplication(bundleFolder_))
    throw std::runtime_error("the Cursor bundle did not install");
}

std::optional<pid_t> FakeCursor::processIdentifier() const {
  for (const auto &application : desktop_.runningApplications(identifier))
    if (!application.isTerminated)
      return application.processIdentifier;
  return std::nullopt;
}

pid_t FakeCursor::launch() {
  // A second call returns the running process instead of starting another.
  if (auto running = processIdentifier())
    return *running;
  platform::SimulatedApplicationSpec spec;
  spec.bundleIdentifier = identifier;
  spec.name = "Cursor";
  spec.bundleURL = bundleFolder_;
  return desktop_.launch(spec).processIdentifier();
}

void FakeCursor::quit() {
  if (auto running = processIdentifier())
    desktop_.terminate(*running);
}

std::vector<PostedKey> FakeCursor::keys() const {
  std::vector<PostedKey> keys;
  for (const auto &posted : desktop_.postedEvents()) {
    const auto *key = std::get_if<platform::KeyboardEvent>(&posted.event.body);
    // Other kinds of event give a null `key`, and a key without a target process is left out, so
    // the dereference below has a value.
    if (key && key->keyDown && posted.process)
      keys.push_back(PostedKey{key->keyCode, posted.event.flags, *posted.process});
  }
  return keys;
}

void FakeCursor::clearKeys() { desktop_.clearPostedEvents(); }

} // namespace vesk::clients::cursor::testing

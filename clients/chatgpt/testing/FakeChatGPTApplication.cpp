/*
 * Plays an installed application on the simulated desktop and records what reaches it. Opening it
 * runs launched, which gives the new instance a window, the bindings read from the keybindings
 * file at that moment, a sidebar and a key handler. A key press is tried first as Command with a
 * digit and then against the bindings, and what it triggers is appended to the shared record. That
 * record belongs to the fake and not to an instance, so it goes on across launches, while the
 * bindings and rows start anew with each.
 */
#include "clients/chatgpt/testing/FakeChatGPTApplication.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "clients/chatgpt/ChatGPTAccelerator.h"

namespace vesk::clients::chatgpt::testing {

namespace {

// The commands the application binds by itself while its keybindings file
// leaves them alone.
const std::map<std::string, std::string> builtInBindings{
    {"navigateBack", "CmdOrCtrl+["}, {"navigateForward", "CmdOrCtrl+]"}, {"toggleSidebar", "CmdOrCtrl+B"}};

// Indexed by sidebar position and not in numeric order: key code 23 stands at position 4 and opens
// the fifth row, 22 opens the sixth.
constexpr std::uint16_t digitKeys[] = {18, 19, 20, 21, 23, 22, 26, 28, 25};
constexpr std::uint64_t modifierMask = platform::eventFlags::command | platform::eventFlags::control |
                                       platform::eventFlags::alternate | platform::eventFlags::shift;

// Reads the file the way the application does: a broken file binds
// nothing beyond the defaults.
std::map<std::string, std::vector<std::string>> readBindings(const std::filesystem::path &path) {
  // An entry in this map, even an empty one, means the file mentions the command, and that alone
  // keeps the built-in accelerator away.
  std::map<std::string, std::vector<std::string>> bindings;
  std::map<std::string, bool> unbound;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Parsing without exceptions turns a missing, empty or broken file into a discarded value, which
  // is not an array, so only the built-in bindings remain.
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_array()) {
    for (const auto &entry : document) {
      if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string())
        continue;
      const std::string command = entry["command"].get<std::string>();
      // Creates the empty entry before the key is looked at. A command listed without a key thus
      // counts as mentioned: "toggleSidebar" with no key ends up with no accelerator instead of
      // CmdOrCtrl+B.
      bindings[command];
      if (entry.contains("key") && entry["key"].is_string())
        bindings[command].push_back(entry["key"].get<std::string>());
      else
        unbound[command] = true;
    }
  }
  for (const auto &[command, accelerator] : builtInBindings)
    if (bindings.count(command) == 0)
      bindings[command] = {accelerator};
  // Runs last so that one entry without a string key clears the command's accelerators, wherever
  // it stands among entries that do have keys.
  for (const auto &[command, flag] : unbound)
    bindings[command].clear();
  return bindings;
}

} // namespace

// What belongs to one launch. The fake holds the owning pointer and the key handler only a weak
// one, so replacing the instance silences the old handler.
struct FakeChatGPTApplication::Instance {
  pid_t processIdentifier = 0;
  std::unique_ptr<FakeChatGPTWindow> window;
  std::map<std::string, std::vector<std::string>> bindings;
  std::vector<platform::SimulatedElementRef> rows;
};

FakeChatGPTApplication::FakeChatGPTApplication(platform::SimulatedDesktop &desktop, std::filesystem::path codexHome,
                                               const std::filesystem::path &applicationsFolder, FakeRect window)
    : desktop_(desktop), codexHome_(std::move(codexHome)), bundleURL_(applicationsFolder / "ChatGPT.app"),
      windowFrame_(window) {
  std::filesystem::create_directories(bundleURL_ / "Contents");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // application is installed.
  std::ofstream(bundleURL_ / "Contents" / "Info.plist", std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.openai.codex</string>"
         "<key>CFBundleName</key><string>ChatGPT</string>"
         "</dict></plist>\n";
  desktop_.installApplication(bundleURL_, [this](platform::SimulatedApplication &application) { launched(application); });
  // The handler holds the shared record and not the fake itself. Links with another scheme are
  // answered with false and leave no trace.
  desktop_.setURLHandler([recorded = recorded_](std::string_view url) {
    if (!url.starts_with("codex://"))
      return false;
    recorded->deepLinks.emplace_back(url);
    return true;
  });
}

// Undoes what the constructor and launched registered. The launch callback refers to this object,
// so it must not stay installed.
FakeChatGPTApplication::~FakeChatGPTApplication() {
  desktop_.uninstall("com.openai.codex");
  desktop_.setURLHandler({});
  if (instance_)
    if (auto *application = desktop_.application(instance_->processIdentifier))
      application->onEvent({});
}

// instance_ has to be set before buildSidebar, which works on it and would otherwise return at
// once or see the previous instance's rows.
void FakeChatGPTApplication::launched(platform::SimulatedApplication &application) {
  auto instance = std::make_shared<Instance>();
  instance->processIdentifier = application.processIdentifier();
  instance->window = std::make_unique<FakeChatGPTWindow>(desktop_, application, windowFrame_);
  instance->bindings = readBindings(codexHome_ / "keybindings.json");
  instance_ = instance;
  buildSidebar();
  application.onEvent([weak = std::weak_ptr<Instance>(instance), recorded = recorded_](
                          platform::SimulatedApplication &, const platform::InputEvent &event) {
    auto owner = weak.lock();
    const auto *key = std::get_if<platform::KeyboardEvent>(&event.body);
    if (!owner || !key || !key->keyDown)
      return;
    // Drops the flags outside the mask so that the comparisons below can be exact: Command with
    // Shift is not taken for Command alone.
    const std::uint64_t flags = event.flags & modifierMask;
    if (flags == platform::eventFlags::command) {
      for (std::size_t position = 0; position < std::size(digitKeys); ++position) {
        if (digitKeys[position] != key->keyCode)
          continue;
        if (position < owner->rows.size())
          if (auto title = FakeChatGPTWindow::button(owner->rows[position])->attributeValue("AXTitle"))
            if (const std::string *text = title->text())
              recorded->sidebarItems.push_back(*text);
        // Command with a digit key ends here even when no row has that number, so it never reaches
        // the bindings. With three rows, key code 21 is position 3 and records nothing.
        return;
      }
    }
    // The map is sorted by command name, so when two commands share an accelerator only the first
    // by name runs. Accelerators that do not parse are passed over.
    for (const auto &[command, accelerators] : owner->bindings) {
      for (const auto &accelerator : accelerators) {
        auto shortcut = parseAccelerator(accelerator);
        if (shortcut && shortcut->keyCode == key->keyCode && shortcut->flags == flags) {
          recorded->commands.push_back(command);
          return;
        }
      }
    }
  });
}

void FakeChatGPTApplication::setSidebarItems(std::vector<std::string> titles) {
  sidebarTitles_ = std::move(titles);
  buildSidebar();
}

// Called both at launch and when titles are set, since either may come first. A launch without
// titles leaves the rows empty, so a later call can still fill them.
void FakeChatGPTApplication::buildSidebar() {
  if (!instance_ || !instance_->rows.empty())
    return;
  auto sidebar = instance_->window->addGroup(0, 260);
  auto list = instance_->window->addList(sidebar);
  double top = 60;
  for (const auto &title : sidebarTitles_) {
    instance_->rows.push_back(instance_->window->addRow(list, title, top));
    top += FakeChatGPTWindow::rowHeight;
  }
}

// instance_ stays set after the process has ended, so the desktop's record decides whether it is
// running. window and boundAccelerators rely on this check too.
std::optional<pid_t> FakeChatGPTApplication::processIdentifier() const {
  if (!instance_ || !desktop_.runningApplicationRecord(instance_->processIdentifier))
    return std::nullopt;
  return instance_->processIdentifier;
}

FakeChatGPTWindow *FakeChatGPTApplication::window() const {
  return processIdentifier() ? instance_->window.get() : nullptr;
}

std::map<std::string, std::vector<std::string>> FakeChatGPTApplication::boundAccelerators() const {
  if (!processIdentifier())
    return {};
  return instance_->bindings;
}

} // namespace vesk::clients::chatgpt::testing

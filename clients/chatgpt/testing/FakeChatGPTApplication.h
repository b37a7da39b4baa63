#pragma once

// The ChatGPT desktop application as the host drives it from outside, on
// the simulated desktop: installed as "com.openai.codex" so that opening it
// launches an instance with a FakeChatGPTWindow; it takes "codex://" deep
// links, binds the accelerators of "keybindings.json" in its Codex home when
// an instance launches (a later change waits for the next launch, as the
// real application's does), runs a command when its accelerator reaches
// it, and opens sidebar item n on Command with the digit n.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "clients/chatgpt/testing/FakeChatGPTWindow.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::chatgpt::testing {

class FakeChatGPTApplication {
public:
  // Writes the application's bundle into `applicationsFolder` and installs
  // it; its keybindings are read from `codexHome`. `desktop` must outlive
  // the fake.
  FakeChatGPTApplication(platform::SimulatedDesktop &desktop, std::filesystem::path codexHome,
                         const std::filesystem::path &applicationsFolder,
                         FakeRect window = FakeRect{100, 100, 1200, 800});
  ~FakeChatGPTApplication();
  FakeChatGPTApplication(const FakeChatGPTApplication &) = delete;
  FakeChatGPTApplication &operator=(const FakeChatGPTApplication &) = delete;

  const std::filesystem::path &bundleURL() const { return bundleURL_; }

  // The sidebar items a launched instance shows, in order; an instance
  // already running shows them at once.
  void setSidebarItems(std::vector<std::string> titles);

  // The running instance, if any.
  std::optional<pid_t> processIdentifier() const;
  FakeChatGPTWindow *window() const;

  // Every "codex://" link the system handed the application, in order.
  const std::vector<std::string> &openedDeepLinks() const { return recorded_->deepLinks; }
  // Commands run by their accelerators, in order.
  const std::vector<std::string> &ranCommands() const { return recorded_->commands; }
  // The titles of the sidebar items opened by number, in order.
  const std::vector<std::string> &openedSidebarItems() const { return recorded_->sidebarItems; }
  // The accelerators the running instance bound at launch, by command.
  std::map<std::string, std::vector<std::string>> boundAccelerators() const;

  struct Recorded {
    std::vector<std::string> deepLinks;
    std::vector<std::string> commands;
    std::vector<std::string> sidebarItems;
  };

private:
  struct Instance;

  void launched(platform::SimulatedApplication &application);
  void buildSidebar();

  platform::SimulatedDesktop &desktop_;
  std::filesystem::path codexHome_;
  std::filesystem::path bundleURL_;
  FakeRect windowFrame_;
  std::vector<std::string> sidebarTitles_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<Instance> instance_;
};

} // namespace vesk::clients::chatgpt::testing

#pragma once

// The workspace on an X desktop, from its window manager (EWMH): the running
// applications are the processes of the managed windows, the frontmost one
// is the process of the active window; activating raises and focuses a
// window, unhiding maps a minimised one, and a termination request asks
// every window of the process to close. An application's identifier
// follows the rule in X11ApplicationIdentifier.h.
//
// Events: an application launched when its process's first window is
// managed, terminated when its last one goes, activated when a window of
// another process becomes active; the host itself became active when that
// process is this one (the activation is announced too). Handlers run on
// the main executor, posted there from the X connection's thread.
//
// An application the controller names by a macOS bundle identifier is
// found by the desktop entry that stands for it (DesktopEntryStandIns.h):
// its URL is that entry's, and its running instances are the entry's or,
// without one, its window class's.
//
// The host itself is one application whatever its window says: its
// process is its bundle's identifier and name (not its window's class), it
// lives where its program does, with its bundle's information and icon
// (CFBundleIconFile beside the program), and it is an accessory
// application, as a menu-bar extra is, so it is not used as a recent one.
//
// An application is named by its desktop entry's Name, else by its
// windows' class (X11ClientWindows.h); never by a window's title. One whose
// entry asks not to be listed (NoDisplay, or shown on other desktops only)
// is an accessory application, as the host is: not a recent one.
//
// The favourites are the desktop's (DesktopFavourites.h), as the last
// reading of the entries found them.
//
// Installed applications come from the desktop's entries
// (DesktopApplications.h): an application's URL is its entry file, its
// information dictionary holds the entry's id, name and version, its icon is
// the entry's. Opening one activates its running instance where its window
// is there, else launches the entry; a launch that names no process
// completes with an application known only by its identifier (process id 0).
// A URL goes to the application registered for its scheme. Without the
// entries nothing is installed and opening fails.
//
// On XWayland the compositor's own windows are not X windows, and it
// tells X clients nothing of them (`setUntoldWindows`). Where a reader of
// the accessibility bus is given (`setUntoldFrontWindow`), the application
// in front is, first that names one: the active X window's (EWMH), then
// the active window's of an application that publishes accessibility, as
// last read; its activation is announced as the reader sees it change.
//
// The window in front read now (`readFront`): the server is asked which X
// window is active (an X window's key is its id); without one, on a
// desktop whose own windows are untold, the input focus on a window of the
// manager's own says that no window has the focus (mutter's, once the
// window that had it went), else a reading of the reader decides
// (UntoldFront.h).
//
// On XWayland an open is announced first (X11StartupNotification.h): the
// launch carries the sequence's id, with which GNOME lets the window the
// program presents in front, also a running instance's that it hands the
// activation to; the sequence ends when the caller stopped waiting for the
// window (`openEnded`), or at once where the launch failed.
//
// Threads: reads answer from the shared copy of the desktop at once, from
// any thread, the front application on the main executor where a reader
// of untold windows is given; `readFront` answers on the main executor;
// requests are queued for the connection's thread. observe and its
// subscriptions belong to the main executor's thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/Executor.h"
#include "platform/applications/DesktopApplications.h"
#include "platform/frontwindow/FrontWindow.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/X11ClientWindows.h"
#include "platform/x11/X11StartupNotification.h"

namespace vesk::platform {

// The host as the workspace shows it.
struct X11HostIdentity {
  pid_t processIdentifier = 0;
  BundleInfo bundle;
  std::filesystem::path location;
  // This process, its main bundle, and its program's folder.
  static X11HostIdentity current();
};

class X11Workspace final : public Workspace {
public:
  // The side the host's own icon is drawn at.
  static constexpr std::uint32_t hostIconSide = 64;

  // `mainExecutor` must outlive the workspace.
  X11Workspace(std::shared_ptr<X11ClientWindows> windows, core::Executor &mainExecutor,
               std::shared_ptr<DesktopApplications> applications = nullptr,
               X11HostIdentity host = X11HostIdentity::current());
  ~X11Workspace() override;
  X11Workspace(const X11Workspace &) = delete;
  X11Workspace &operator=(const X11Workspace &) = delete;

  std::vector<RunningApplication> runningApplications() override;
  std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) override;
  std::optional<RunningApplication> runningApplication(pid_t processIdentifier) override;
  std::optional<RunningApplication> frontmostApplication() override;
  void readFront(FrontAnswer answer) override;
  void readFocus(FrontAnswer answer) override;
  // By the class of its focused (else topmost) window. A window the
  // desktop does not tell of (`setUntoldWindows`) gets Shift-Insert, which
  // pastes in GTK, Qt and X's own text fields alike, from the clipboard
  // or the primary selection.
  PasteKey pasteKey(pid_t processIdentifier) override;
  // On XWayland: the compositor's own windows are not X windows, and it
  // tells X clients nothing of them: an X window is in front only when
  // it is the active one (X11ClientWindows::setUntoldWindows). Main
  // executor, before use.
  void setUntoldWindows(std::string sentence);
  std::optional<std::string> untoldWindows() const override { return untoldWindows_; }
  // The reader that names the untold window in front where its
  // application publishes accessibility. Main executor, before use.
  void setUntoldFrontWindow(std::shared_ptr<FrontWindowReader> reader);
  // Where launches are announced to the desktop first (XWayland's). Main
  // executor, before use.
  void setStartupNotification(std::shared_ptr<X11StartupNotification> startup) { startup_ = std::move(startup); }
  // How long a launch waits for the display's time to announce it; after
  // that it goes without an announcement.
  static constexpr std::chrono::milliseconds announcementBound{500};
  // Launches followed for `openEnded`, the newest
  // kept: a caller that never ends one must not gather them.
  static constexpr std::size_t rememberedLaunches = 16;
  std::optional<std::vector<ListedApplication>> listedApplications(bool reread) override;
  void rereadListedApplications(ListingRead read) override;
  std::optional<std::vector<std::string>> favouriteApplications() override;
  std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) override;
  std::optional<BundleInfo> bundleInfo(const std::filesystem::path &bundleURL) override;
  std::optional<RGBAImage> iconForFile(const std::filesystem::path &path) override;
  void openApplication(const std::filesystem::path &applicationURL, const OpenConfiguration &configuration,
                       OpenApplicationCompletion completion) override;
  void openEnded(const RunningApplication &opened) override;
  bool unhide(pid_t processIdentifier) override;
  bool activate(pid_t processIdentifier, std::uint32_t options) override;
  bool openURL(std::string_view url) override;
  std::optional<std::string> urlRefusalReason(std::string_view url) override;
  bool requestTermination(pid_t processIdentifier) override;
  Subscription observe(WorkspaceEvent event, WorkspaceEventHandler handler) override;

private:
  void readFrontOf(FrontAnswer answer, bool focused);
  struct Observers;

  // The entry for an identifier: a desktop-file id, or a bundle identifier
  // that an entry stands for.
  std::optional<DesktopApplication> entryFor(std::string_view identifier) const;
  // Names the application by its entry's Name where an entry stands for
  // it; the windows name it by its class otherwise.
  RunningApplication named(RunningApplication application) const;
  std::optional<RunningApplication> named(std::optional<RunningApplication> application) const;
  // The untold window's application in front, as last read.
  std::optional<RunningApplication> untoldFrontApplication(const std::optional<FrontWindow> &front) const;
  bool isHost(std::string_view bundleIdentifier) const;
  bool isHostLocation(const std::filesystem::path &path) const;

  std::shared_ptr<X11ClientWindows> windows_;
  core::Executor &main_;
  std::shared_ptr<DesktopApplications> applications_;
  std::shared_ptr<const X11HostIdentity> host_;
  std::shared_ptr<Observers> observers_;
  Subscription changes_;
  std::optional<std::string> untoldWindows_;
  std::shared_ptr<FrontWindowReader> untoldFront_;
  Subscription untoldFrontChanges_;
  std::shared_ptr<X11StartupNotification> startup_;
  // A launch as the open answered it, and what it announced when it
  // began. Main executor.
  struct Launch {
    std::string identifier;
    pid_t processIdentifier = 0;
    std::optional<std::string> startupId;
  };
  std::deque<Launch> launches_;
  // Whether the workspace still lives, for a launch's answer.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The key series of the reader's last window (its bus's number), which
  // an X window's key shares. Main executor.
  std::uint64_t keySeries_ = 0;
  void launchAnnounced(const DesktopApplication &application, std::optional<std::string> startupId,
                       OpenApplicationCompletion completion);
};

} // namespace vesk::platform

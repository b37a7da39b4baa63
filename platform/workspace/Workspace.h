#pragma once

// The workspace: which applications are installed and running, which one is
// in front, launching and bringing them forward, and opening URLs. Installed
// applications are found by bundle identifier apart from running ones, and
// each has an information dictionary like the host's own (BundleInfo).
//
// Threads: called on the main executor, where open completions and observers'
// handlers come too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/Error.h"
#include "core/Time.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/Subscription.h"

namespace vesk::platform {

enum class ActivationPolicy { regular, accessory, prohibited };

// What the workspace knows of one running application, read at one moment.
struct RunningApplication {
  pid_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  std::optional<std::filesystem::path> bundleURL;
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
  std::optional<core::Date> launchDate;
  bool isFinishedLaunching = true;
  bool isTerminated = false;
  bool isHidden = false;
  bool isActive = false;

  friend bool operator==(const RunningApplication &, const RunningApplication &) = default;
};

// How an application is opened.
struct OpenConfiguration {
  bool activates = true;
  bool createsNewApplicationInstance = false;
  bool allowsRunningApplicationSubstitution = true;
  friend bool operator==(const OpenConfiguration &, const OpenConfiguration &) = default;
};

// Activation option bits.
namespace activationOptions {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t activateAllWindows = 1;
} // namespace activationOptions

enum class WorkspaceFailure { openFailed };
std::string_view describe(WorkspaceFailure failure);
// The system's own description of why an open failed is the detail.
using WorkspaceError = core::Error<WorkspaceFailure>;

// An open that the system accepted without naming a running application
// succeeds with none: the caller cannot follow that application.
using OpenApplicationCompletion =
    std::function<void(core::Expected<std::optional<RunningApplication>, WorkspaceError> result)>;

// A picture as 8-bit red, green, blue and alpha (not premultiplied), rows
// from the top, without padding.
struct RGBAImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  // Non-empty, with exactly four bytes per pixel.
  bool isValid() const {
    return width > 0 && height > 0 &&
           pixels.size() / 4 / width == height && pixels.size() == std::size_t{width} * height * 4;
  }
  friend bool operator==(const RGBAImage &, const RGBAImage &) = default;
};

enum class WorkspaceEvent {
  applicationDidLaunch,
  applicationDidTerminate,
  applicationDidActivate,
  // The host itself became the active application.
  hostDidBecomeActive,
};

// An application that the desktop itself lists for launching.
struct ListedApplication {
  std::string identifier;
  // What the workspace opens it by (urlForApplication gives the same).
  std::filesystem::path location;
  BundleInfo info;
  // The window class its windows announce themselves by, where it says.
  std::optional<std::string> windowClass;
};

// The key an application's focused window pastes on, and what it pastes.
enum class PasteKey {
  // Command-V (Control-V on X11), the clipboard: most applications.
  commandV,
  // Command-Shift-V (Control-Shift-V), the clipboard: terminals that keep
  // Control-V for the program they run (the VTE-based ones, Konsole,
  // kitty, Alacritty).
  commandShiftV,
  // Shift-Insert, the primary selection: xterm, rxvt and the Athena
  // widgets' text fields (xedit).
  shiftInsert,
};

using WorkspaceEventHandler = std::function<void(WorkspaceEvent event,
                                                 const std::optional<RunningApplication> &application)>;

// Which window is in front, as one reading found it: what a window action,
// a key for the window in front, dictation's target and an open waiting
// for its window act on.
struct FrontReading {
  enum class Kind {
    // A window is in front. `application` is whose, where the desktop
    // tells it; none for a window the desktop tells other programs nothing
    // of (a Wayland window whose application publishes no accessibility,
    // under GNOME), which keys and the desktop's own shortcuts still reach
    // through the focus.
    window,
    // No window is in front: none has the focus.
    nothing,
    // Which window is in front cannot be told now, for `why`: the means
    // of telling failed, or an application that does not answer (busy, or
    // frozen) may hold it.
    cannotBeTold,
  };
  Kind kind = Kind::nothing;
  std::optional<RunningApplication> application;
  // Which window it is, for as long as it lives: two windows of one
  // application differ. Empty where the desktop does not say.
  std::string window;
  // The series the key belongs to: where the desktop's keys start again
  // (a new accessibility bus gives its connections' names afresh), keys of
  // two series may be equal for two windows. Counts up.
  std::uint64_t keySeries = 0;
  std::string why;

  static FrontReading windowOf(std::optional<RunningApplication> application, std::string window,
                               std::uint64_t keySeries = 0);
  static FrontReading nothingInFront() { return {}; }
  static FrontReading cannotBeToldFor(std::string why);
  bool isWindow() const { return kind == Kind::window; }
  friend bool operator==(const FrontReading &, const FrontReading &) = default;
};
using FrontAnswer = std::function<void(const FrontReading &reading)>;

// The key of an X window (on X11, and XWayland's under GNOME), and the X
// window a key names, where it names one.
std::string x11WindowKey(std::uint32_t window);
std::optional<std::uint32_t> x11WindowOfKey(std::string_view key);

// Calls `visit` with the location of every entry named "*.app" below
// `root`, in the order a walk meets them. Hidden entries, the insides of
// such bundles and folder links are not entered. A folder that cannot be
// opened or read to its end (denied, removed during the walk, an I/O
// error, no descriptor left) is left where the error met it, and the walk
// goes on beside it. A root that does not exist gives nothing.
void forEachApplicationBundleURL(const std::filesystem::path &root,
                                 const std::function<void(const std::filesystem::path &)> &visit);

class Workspace {
public:
  virtual ~Workspace() = default;

  // Every running application, in the workspace's order.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // The running applications with this bundle identifier.
  virtual std::vector<RunningApplication>
  runningApplications(std::string_view bundleIdentifier) = 0;
  // The application by process identifier, also after it has terminated
  // while the workspace still remembers it.
  virtual std::optional<RunningApplication> runningApplication(pid_t processIdentifier) = 0;
  // The application in front as last known, at once: for showing (the
  // state's active application), never to act on.
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // Reads which window is in front now: `answer` comes later, never during
  // the call, on the main executor, from a reading begun after the call.
  // What an action acts on, since another client may have changed it
  // since anything known before.
  virtual void readFront(FrontAnswer answer) = 0;
  // As `readFront`, the window that keys go to: where a window that never
  // takes the focus lies on top of the focused one, the focused one (a key
  // and a paste reach it, a window action the one on top). The window in
  // front where the desktop tells them no further apart.
  virtual void readFocus(FrontAnswer answer) { readFront(std::move(answer)); }
  // The key that pastes in the process's focused (else topmost) window;
  // Command-V where the desktop tells its windows' kinds apart no further.
  virtual PasteKey pasteKey(pid_t processIdentifier) {
    (void)processIdentifier;
    return PasteKey::commandV;
  }
  // Where the desktop has windows it tells other programs nothing of (a
  // Wayland compositor's own), the sentence that says so: the window in
  // front may be one of them (`readFront` answers a window without its
  // application). None where every window is known.
  virtual std::optional<std::string> untoldWindows() const { return std::nullopt; }

  // Where the installed application with this bundle identifier lives.
  virtual std::optional<std::filesystem::path>
  urlForApplication(std::string_view bundleIdentifier) = 0;
  // Why this workspace has no applications at all, in the host's words
  // ("no display"); none where it has them. What a request for one
  // answers then: that none is installed would not be true.
  virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
  // The applications the desktop lists for launching, where it keeps such a
  // list (desktop entries); none where they are found by walking the
  // application folders instead. `reread` asks for the list to be read
  // again; what changed may show only in a later answer. It may be called
  // from any thread (a catalogue of thousands is described away from the
  // main executor): a workspace that lists keeps its list under a lock of
  // its own, and reads it again on a queue of its own.
  virtual std::optional<std::vector<ListedApplication>> listedApplications(bool reread) {
    (void)reread;
    return std::nullopt;
  }
  // Reads the listing again for someone who must see what was installed
  // just before asking (a launch of an identifier the catalogue does not
  // know): `read` runs on the main executor, later, once a reading that
  // began after this call has finished, and listedApplications answers
  // with it. `reading` counts the readings
  // (a later one is greater). Calls made before a reading begins share it,
  // so that a burst of them costs one reading, not one each. A workspace
  // that keeps no listing answers during the call, with 0.
  using ListingRead = std::function<void(std::uint64_t reading)>;
  virtual void rereadListedApplications(ListingRead read) { read(0); }
  // The desktop-file ids of the applications the desktop keeps in its dock
  // as favourites, in its order, where it keeps that list in its settings
  // (GNOME's dash); none where it does not, as on the Mac, whose Dock keeps
  // its own preferences file.
  virtual std::optional<std::vector<std::string>> favouriteApplications() { return std::nullopt; }
  // The information dictionary of the bundle at `bundleURL`; none when no
  // bundle can be opened there.
  virtual std::optional<BundleInfo> bundleInfo(const std::filesystem::path &bundleURL) = 0;

  // The icon the system shows for the file or folder at `path`, at the size
  // it has; none when nothing is there or no icon can be made.
  virtual std::optional<RGBAImage> iconForFile(const std::filesystem::path &path) = 0;

  // Launches the application at `applicationURL`, or brings forward its
  // running instance. The completion comes later, never during this call, on
  // the main executor.
  virtual void openApplication(const std::filesystem::path &applicationURL,
                               const OpenConfiguration &configuration,
                               OpenApplicationCompletion completion) = 0;
  // The caller stopped waiting for `opened` to come forward (it did, or
  // the wait's bound passed): what the open announced to the desktop (a
  // startup notice) ends. Main executor.
  virtual void openEnded(const RunningApplication &opened) { (void)opened; }
  // Each returns whether the system accepted the request.
  virtual bool unhide(pid_t processIdentifier) = 0;
  virtual bool activate(pid_t processIdentifier, std::uint32_t options) = 0;
  // Opens a URL with the application that handles its scheme.
  virtual bool openURL(std::string_view url) = 0;
  // Why openURL refused this URL, as a sentence true on this desktop; none
  // where the system says nothing of why.
  virtual std::optional<std::string> urlRefusalReason(std::string_view url) {
    (void)url;
    return std::nullopt;
  }
  // Asks the application to quit normally (it may save, ask, or refuse).
  // Answers whether the system passed the request on, not whether the
  // application ended: callers watch for that themselves.
  virtual bool requestTermination(pid_t processIdentifier) = 0;

  // Calls `handler` on the main executor for each event of this kind until the
  // subscription goes away.
  virtual Subscription observe(WorkspaceEvent event, WorkspaceEventHandler handler) = 0;
};

} // namespace vesk::platform

#pragma once

// Runs an adapter's executable inside a bubblewrap sandbox, so that the
// adapter's own reads cannot reach what the host keeps from it: the
// credentials, the host's support folder and the settings each lie under
// an empty tmpfs, the adapter's bundle comes back read-only and its data
// folder read-write, and the session bus's socket is hidden (its address
// is not in the adapter's environment either). /proc is its namespace's
// own, since the user's would lead back to every hidden folder through
// another process's "root" link. The rest of its view of the file system
// is the user's.
//
// The sandbox also gives the adapter a PID namespace of its own, with the
// adapter as the first process below bwrap's init: when the adapter ends,
// bwrap reports its status and exits, its init then gets SIGKILL
// (--die-with-parent), and the kernel ends everything left in the
// namespace, setsid or not, SIGTERM ignored or not.
//
// Signals: bwrap's outer process ends at once on SIGTERM, and with it (by
// --die-with-parent) the whole namespace, so stop's SIGTERM goes to the
// adapter's own process group instead (--new-session makes it one), found
// below the init that bwrap's status names; SIGKILL after the grace goes
// to bwrap, which ends the namespace. The status the host reports is the
// adapter's, from bwrap's --json-status-fd, not bwrap's own.
//
// The sandbox is a user namespace of its own with every capability
// dropped, also when the host runs as root: the mounts it inherits are
// locked, and root's authority does not cross. Where Landlock can scope
// abstract sockets, bwrap and the adapter start in that scope, so that no
// abstract socket made outside (a session bus or a display at an abstract
// address) can be reached; where it cannot, the host says so once.
//
// Where bwrap is missing, or refuses its probe for a lasting reason (user
// namespaces refused for good, in its own words), the adapter runs
// unconfined and the host says so once on its standard error. A probe that
// a passing shortage failed (the user's process count used up, memory
// short) or that never ends normally leaves it confined.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"
#include "platform/files/UniqueFd.h"

namespace vesk::adapters {

// What the host keeps from its adapters' own reads.
struct AdapterConfinement {
  // Folders whose contents no adapter sees: the credentials folder, the
  // host's support folder (where every bundle and data folder lives) and
  // the settings folder.
  std::vector<std::filesystem::path> hiddenFolders;
  // The sandbox program; a fixed path, never looked up in PATH.
  std::filesystem::path sandboxProgram = "/usr/bin/bwrap";
};

struct AdapterSandboxProbe {
  // Whether adapters are to run confined: false only for a lasting reason.
  bool available = false;
  std::string reason; // why not, for people; or why confinement could not be had now
  // The sandbox could not be made for a passing shortage (the system's
  // words "Resource temporarily unavailable", "Cannot allocate memory" or
  // "No space left on device", or a launcher thread refused): adapters stay
  // confined, a launch fails with `reason` while it lasts, and the next
  // launch probes again.
  bool passing = false;
};

// What bwrap's refusal of the probe's sandbox means, from the first line it
// wrote: `passing` for a shortage that may be over at the next launch,
// `lasting` for user namespaces refused for good (a permission refused, the
// kernel without them, or their count limited to 0: `maximumUserNamespaces`,
// the system's limit where it could be read), `unknown` for anything else.
enum class AdapterSandboxRefusal { passing, lasting, unknown };
AdapterSandboxRefusal adapterSandboxRefusalOf(std::string_view said, std::optional<long> maximumUserNamespaces);

// Whether adapters are to run confined by `program`: false only when it is
// missing or not executable, or when it refuses the probe's sandbox (new
// user, mount and PID namespaces) for a lasting reason in its own words,
// which is then the reason (its first line). A probe ended by a signal or
// by a shortage is run again after a short pause, up to three times. One
// still short then is answered `passing` and not kept: the next call probes
// again. One that never ends normally (killed each time, or still running
// after 5 s, or not launched) or refuses in other words leaves adapters
// confined, where their launches then fail with their own errors. Any other
// answer is kept for the program and process. Blocks for the probe's child,
// so it is called off the main executor.
AdapterSandboxProbe probeAdapterSandbox(const std::filesystem::path &program);
// The probe's last answer when `program` has been probed in this process;
// none while it has not (or is being probed). Never waits for a probe, so
// the window may ask.
std::optional<AdapterSandboxProbe> probedAdapterSandbox(const std::filesystem::path &program);

// The journal's code of the note below (a diagnostic warning, as
// "adapters.unconfined.line<N>.warning").
inline constexpr const char *unconfinedJournalCode = "adapters.unconfined";
// Writes "Adapters run unconfined: " and the reason to standard error, and
// records it in the journal, the first time only for `program` in this
// process.
void noteAdaptersUnconfined(const std::filesystem::path &program, const std::string &reason);

// Whether Landlock can keep a process from abstract sockets made outside
// its domain, and why not; probed once per process.
struct AdapterSocketScope {
  bool available = false;
  std::string reason; // why not, for people
};
const AdapterSocketScope &adapterSocketScope();
// Runs `launch`, which starts a child, on the host's one launcher thread,
// which lives as long as the host: a child that asks to die with its
// parent (bwrap's --die-with-parent, which the kernel ties to the thread
// that forked it) dies with the host, never with a thread that ends before
// it. The thread holds the abstract-socket scope where there is one, so the
// child starts in it. Blocks until `launch` has run.
//
// Why `launch` did not run: the scope is there but could not be taken, or
// the system refused the launcher's thread (a passing shortage: the next
// launch asks for the thread again).
struct SandboxLauncherRefusal {
  std::string reason; // for people
  bool passing = false;
};
core::Expected<void, SandboxLauncherRefusal> launchInSocketScope(const std::function<void()> &launch);
inline constexpr const char *abstractSocketsJournalCode = "adapters.abstractSockets";
// Writes "Adapters can reach abstract sockets, the session bus's among
// them: " and the reason to standard error, and records it in the journal,
// the first time only in this process.
void noteAbstractSocketsReachable(const std::string &reason);

// The bus sockets to hide: the `unix:path=` entries of the host's
// DBUS_SESSION_BUS_ADDRESS (its %-escapes decoded) and the runtime folder's
// "bus", those that exist. An abstract socket cannot be hidden this way.
std::vector<std::filesystem::path> sessionBusSockets();

// The sandbox's arguments, after the program's name: the hidden folders
// (outermost first, so that nested ones stay hidden), the bundle and data
// folder bound back, the bus sockets covered, then "--" and `executable`
// run by "/usr/bin/env -u PWD /usr/bin/nice -n 0 --" (env alone would take a
// path with "=" for an assignment).
// The status goes to descriptor 3.
std::vector<std::string> adapterSandboxArguments(const AdapterConfinement &confinement,
                                                 const std::filesystem::path &bundle,
                                                 const std::filesystem::path &dataDirectory,
                                                 const std::filesystem::path &executable,
                                                 const std::vector<std::filesystem::path> &busSockets);

// What bwrap's status lines have said so far.
struct AdapterSandboxStatus {
  std::optional<pid_t> initPid;   // "child-pid": bwrap's init, as the host sees it
  std::optional<int> exitCode;    // "exit-code": the adapter's
};
// Reads the JSON objects bwrap writes, one a line; a line that is not one
// of them is skipped. The adapter never holds the descriptor, but the text
// is still read with bounds, as any other process's output.
AdapterSandboxStatus parseAdapterSandboxStatus(std::string_view text);

// The status the host reports for a sandboxed adapter: its exit code, or
// the signal that ended it, which bwrap reports as 128 + the signal (an
// exit code above 128 therefore reads as a signal, as a shell's "$?"
// does); bwrap's own status when the adapter's is unknown (the sandbox
// failed to start, or was killed first).
int sandboxedAdapterStatus(const AdapterSandboxStatus &status, int sandboxStatus);

// One launch's status pipe, read on the adapter's queue.
class AdapterSandboxLaunch {
public:
  // Status text kept at most: bwrap writes two short lines.
  static constexpr std::size_t maximumStatusBytes = 4096;

  explicit AdapterSandboxLaunch(platform::UniqueFd statusReader);
  // Sends SIGTERM to the adapter's process group (and the adapter), when
  // bwrap has named its init and the adapter is still below it; nothing
  // otherwise, leaving the grace's SIGKILL to end the sandbox.
  void terminate();
  // The status to report once bwrap (`sandboxStatus`) has ended.
  int finalStatus(int sandboxStatus);
  // Whether the adapter, still running, has closed its standard input.
  // bwrap's own processes hold the input pipe too, so a write to it
  // succeeds all the same: the adapter's descriptor table tells instead.
  bool adapterClosedInput();

private:
  AdapterSandboxStatus readStatus();

  std::mutex lock_;
  platform::UniqueFd reader_;
  std::string text_;
  // Found once: finding it walks /proc.
  std::optional<pid_t> adapter_;
};

// The process below `init` that is the first in its PID namespace after
// the init (the adapter), as the host sees it; none once it has gone.
std::optional<pid_t> sandboxedAdapterProcess(pid_t init);

} // namespace vesk::adapters

#pragma once

// The adapter bundles installed for this user, their checks and digests,
// and which digests the user approved for full trust.
//
// The store is an actor on the serial queue its owner gives it: each
// operation is a task that moves to the queue, does its file work there
// synchronously, and hands its result back to the awaiting task's executor,
// so the main executor never waits on the disk. Operations never overlap,
// so the approvals file needs no other lock. The store keeps nothing in
// memory: every operation reads the folder and the approvals file afresh.
//
// Layout under the root (default: the data home's "VESK Nimbo"/"Adapters",
// made 0700):
//   "<clientID>.vesknimboclient"   one installed bundle per client id
//   "approvals.json"               client id -> approved digest, 0600
//   ".install-<UUID>.vesknimboclient"  staging, only while an install runs
// and beside the root, "Adapter Data"/"<clientID>", each adapter's data
// folder (0700), which uninstalling keeps.
//
// Only ids that pass the client id rule (one path component, never "." or
// "..") ever become paths; any other id is `notInstalled`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/AdapterApprovals.h"
#include "adapters/AdapterBundleStoreError.h"
#include "adapters/InstalledAdapter.h"
#include "core/Executor.h"
#include "core/Expected.h"
#include "core/Task.h"
#include "platform/bundle/BundleInfo.h"

namespace vesk::adapters {

template <class T>
using AdapterBundleStoreResult = core::Expected<T, AdapterBundleStoreError>;

// A bundle folder in the root that did not load, and why.
struct BrokenAdapterBundle {
  std::string folderName;
  AdapterBundleStoreError error;

  friend bool operator==(const BrokenAdapterBundle &, const BrokenAdapterBundle &) = default;
};

struct AdapterListing {
  // By display name, case-insensitively; equal names keep folder order.
  std::vector<InstalledAdapter> adapters;
  // By folder name: one broken bundle does not hide the others.
  std::vector<BrokenAdapterBundle> broken;
};

class AdapterBundleStore {
public:
  static constexpr std::string_view bundleExtension = "vesknimboclient";
  static constexpr std::string_view manifestName = "adapter.json";
  static constexpr std::string_view approvalsName = "approvals.json";
  // "adapter.json" and "approvals.json" are read up to this size; a larger
  // approvals file reads as no approvals.
  static constexpr std::size_t maximumDocumentBytes = 1'048'576;

  // The data home, "VESK Nimbo Dev" when the bundle identifier contains
  // ".dev" (else "VESK Nimbo"), then "Adapters".
  static std::filesystem::path defaultRootURL(const platform::BundleInfo &bundle);
  static std::filesystem::path defaultRootURL();

  // Touches no file. `queue` must outlive the store, and the store every
  // operation it started.
  AdapterBundleStore(std::filesystem::path rootURL, core::Executor &queue);

  const std::filesystem::path &rootURL() const { return rootURL_; }
  const std::filesystem::path &approvalsURL() const { return approvalsURL_; }

  // Every installed bundle that loads, and those that do not. Only a root
  // that cannot be made or listed fails the listing.
  core::Task<AdapterBundleStoreResult<AdapterListing>> installedAdapters();
  // Copies the bundle in under its client id, replacing an installed one of
  // that id; the result is never approved.
  core::Task<AdapterBundleStoreResult<InstalledAdapter>> install(std::filesystem::path source);
  // Checks a bundle anywhere without installing it; never approved.
  core::Task<AdapterBundleStoreResult<InstalledAdapter>> inspectBundle(std::filesystem::path bundle);
  // Approves the installed bundle of that id, provided it still has the
  // digest the user was shown; returns it reloaded.
  core::Task<AdapterBundleStoreResult<InstalledAdapter>> approve(std::string clientID, std::string digest);
  // Forgets the id's approval; the file is rewritten even when none existed.
  core::Task<AdapterBundleStoreResult<void>> revokeApproval(std::string clientID);
  // Removes the installed bundle (a link in its place as a link) and then
  // its approval; the data folder stays.
  core::Task<AdapterBundleStoreResult<void>> uninstall(std::string clientID);
  // The adapter's data folder, made if needed.
  core::Task<AdapterBundleStoreResult<std::filesystem::path>> dataDirectory(std::string clientID);

  // The one routine that checks a bundle and computes its digest, on the
  // caller's thread: the extension (exact), the folder, the walk, the
  // manifest, the executable.
  static AdapterBundleStoreResult<InstalledAdapter> loadBundle(const std::filesystem::path &bundle,
                                                               const AdapterApprovals &approvals);
  // The executable named by a manifest, standardised, when it lies inside
  // the bundle; none when it leaves it.
  static std::optional<std::filesystem::path> executableInside(const std::filesystem::path &bundle,
                                                               std::string_view executable);

private:
  AdapterBundleStoreResult<void> ensureRootDirectory() const;
  AdapterApprovals readApprovals() const;
  AdapterBundleStoreResult<void> writeApprovals(const AdapterApprovals &approvals) const;
  // The installed folder of an id, or notInstalled when the id could not be
  // one (or, with `mustExist`, nothing is there).
  AdapterBundleStoreResult<std::filesystem::path> installedFolder(const std::string &clientID, bool mustExist) const;

  AdapterBundleStoreResult<AdapterListing> listNow() const;
  AdapterBundleStoreResult<InstalledAdapter> installNow(const std::filesystem::path &source) const;
  AdapterBundleStoreResult<InstalledAdapter> approveNow(const std::string &clientID, const std::string &digest) const;
  AdapterBundleStoreResult<void> revokeNow(const std::string &clientID) const;
  AdapterBundleStoreResult<void> uninstallNow(const std::string &clientID) const;
  AdapterBundleStoreResult<std::filesystem::path> dataDirectoryNow(const std::string &clientID) const;

  std::filesystem::path rootURL_;
  std::filesystem::path approvalsURL_;
  core::Executor &queue_;
};

} // namespace vesk::adapters

#pragma once

// The credential store's document (credentials.json): the secrets by
// (service, account), and the removals another store still owes. Its keys
// are what matters: a document whose items do not read is not read at all
// (it is set aside, never overwritten), while its removals are read as far
// as they can be, so that nothing in them ever costs the keys beside them.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/Expected.h"
#include "platform/secrets/Keychain.h"

namespace vesk::platform {

// (service, account).
using CredentialKey = std::pair<std::string, std::string>;

struct CredentialDocument {
  std::map<CredentialKey, SecretBytes> items;
  std::set<CredentialKey> removals;
};

// One removal is noted per controller removed while the desktop's keyring
// is locked: ten controllers pair at most, so a thousand is far past what a
// user makes, and carrying out more would hold the keyring's unlock for
// minutes.
inline constexpr std::size_t maximumCredentialRemovals = 1000;

struct CredentialDocumentRead {
  CredentialDocument document;
  // What of "removals" was left out, in words ("\"removals\" is not a
  // list; 2 removals for another service"); empty when nothing was.
  std::string removalsIgnored;
};

// Reads a document: its "items" and "version" strictly, its "removals"
// leniently (anything but a list is ignored, an entry without a string
// "account" and "service" skipped, one for a service other than
// `removalsService` where that is given dropped, and past the first
// maximumCredentialRemovals none read). Why it is not a document of keys
// when it is not.
core::Expected<CredentialDocumentRead, std::string> readCredentialDocument(
    std::string_view text, std::optional<std::string_view> removalsService = std::nullopt);

// The document as it is written: keys sorted, each secret in Base64,
// "removals" left out when there are none (so that a document without any
// is what it always was). Empty when a name is not UTF-8.
std::string writeCredentialDocument(const CredentialDocument &document);

} // namespace vesk::platform

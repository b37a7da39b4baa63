#pragma once

// The credential store's document (credentials.json): the secrets by
// (service, account), and the removals another store still owes. Its keys
// are what matters, so they are read first and apart: one tokenizer reads
// the document's bytes once (strings, sound or not, brackets, commas,
// colons and words), the walk of its fields and lists follows those tokens
// with one stack of open brackets, and each item and removal is then
// parsed on its own. Whatever one field or element holds (the wrong shape,
// invalid UTF-8, nesting thousands deep, megabytes of removals, a string
// or a bracket left open or too many), every well-formed key beside it is
// read, in work linear in the text's size; past damage, elements are found
// by their own shape, so that one damage anywhere (the document's own
// frame too) costs at most the element it touches. What was left out is
// said in words that hold no byte of the document (a kind and a byte
// offset), since a key's secret may sit right beside it.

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
// minutes. Those past it are skipped unparsed.
inline constexpr std::size_t maximumCredentialRemovals = 1000;

// A handful of controllers' keys and a thousand removals take some 100 KB;
// a document up to this is read for the keys beside whatever else another
// version or a person left in it, and none larger is read or written.
inline constexpr std::size_t maximumCredentialDocumentBytes = std::size_t{16} << 20;

// An item nests three deep in the document (the document, "items", the
// item). A field or item nested deeper than this is refused alone, before
// it is parsed.
inline constexpr std::size_t maximumCredentialNesting = 64;

struct CredentialDocumentRead {
  CredentialDocument document;
  // What of "removals" was left out, in words ("\"removals\" is not a
  // list; 2 removals for another service"); empty when nothing was.
  std::string removalsIgnored;
  // What else was left out, in words ("1 item that does not read (at byte
  // offset 120: invalid UTF-8)"); empty when nothing was.
  std::string ignored;
  // Whether what was left out may have held keys: an item or "items" that
  // does not read, a field without a name that reads, text cut short or
  // past the document's end.
  bool keysLeftOut = false;
  // How many bytes the reading looked at: the tokenizer's (each byte once,
  // those after a quote or at the end of a string left open at most twice
  // more) and each element's handed to be parsed. Linear in the text's
  // size, and at least the size once the reading reached the text's end.
  std::size_t bytesScanned = 0;
};

// Reads a document: each item strictly but alone (an item that does not
// read, or repeats an earlier one's key, is left out and counted), its
// "removals" leniently (anything but a list is ignored, an entry without a
// string "account" and "service" skipped, one for a service other than
// `removalsService` where that is given dropped, and past the first
// maximumCredentialRemovals none parsed), its "version" when it is a whole
// number; a field it does not know is left out. Fails, saying why, only
// when the text is no JSON object at all.
core::Expected<CredentialDocumentRead, std::string> readCredentialDocument(
    std::string_view text, std::optional<std::string_view> removalsService = std::nullopt);

// The document as it is written: keys sorted, each secret in Base64,
// "removals" left out when there are none (so that a document without any
// is what it always was). Empty when a name is not UTF-8.
std::string writeCredentialDocument(const CredentialDocument &document);

} // namespace vesk::platform

#pragma once

// Where a key saved now goes, as one value: the keychain publishes it with
// its sentence, and everything that depends on where keys go derives what
// it needs from that one value (the program's "Keychain:" line, the
// journal's event, whether a pairing's key could be stored at all, when
// the listener takes the keys again), so that none of them can tell a
// story another does not.

#include <string>
#include <utility>

namespace vesk::platform {

enum class KeysGo {
  // The keyring takes keys.
  keyring,
  // The keyring is locked: keys wait in the file until it is unlocked.
  keyringLocked,
  // The keyring refused the last key it was asked to store (or answered
  // it with a prompt, or left the bus meanwhile): keys wait in the file
  // until it is seen unlocked again or takes a key.
  keyringRefused,
  // The keyring has no default collection: keys wait in the file until
  // there is one.
  noKeyring,
  // No keyring takes them (none answers, it was not read yet, it did not
  // store a key in time, keys cannot be sealed for it): keys go to the
  // file.
  file,
  // The keyring takes none now and the key file cannot be written: a key
  // could be stored nowhere.
  nowhere,
};

struct KeychainState {
  KeysGo where = KeysGo::file;
  // As the program's "Keychain:" line says it ("Secret Service on the
  // session bus (locked: keys wait in the file until it is unlocked)",
  // "file (no Secret Service answers)").
  std::string sentence;
  // The keys the keyring holds are at hand: it was unlocked and read once
  // (what only it holds is read from then on, also while it is locked
  // again). Until then only the file's are.
  bool keyringRead = false;

  // The file store's: keys go to the file, or nowhere where it cannot be
  // written.
  static KeychainState file(std::string sentence, bool writable) {
    return {writable ? KeysGo::file : KeysGo::nowhere, std::move(sentence), false};
  }
  bool takesKeys() const { return where == KeysGo::keyring; }
  friend bool operator==(const KeychainState &, const KeychainState &) = default;
};

} // namespace vesk::platform

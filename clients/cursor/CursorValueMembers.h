#pragma once

// Looking up the members of an object read from Cursor's task registry or
// its transcripts (CursorComposerHeaderIndex.h, CursorTranscriptReader.h).

#include <string>

#include "domain/ClientValue.h"

namespace vesk::clients::cursor_values {

// None when the object has no such member.
inline const domain::ClientValue *member(const domain::ClientValue::Object &object, const std::string &key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

// None when the member is missing or no text.
inline const std::string *textMember(const domain::ClientValue::Object &object, const std::string &key) {
  auto value = member(object, key);
  return value ? value->asString() : nullptr;
}

} // namespace vesk::clients::cursor_values

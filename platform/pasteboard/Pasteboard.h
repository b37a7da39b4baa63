#pragma once

// The general pasteboard: items, each with typed data, and a change count
// that moves whenever somebody takes the pasteboard over, so that a writer
// can tell whether its own content is still there.
//
// Threads: called on the main executor; only `onNextRead` calls back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Base64.h"

namespace vesk::platform {

inline constexpr std::string_view plainTextPasteboardType = "public.utf8-plain-text";

// One item to write: its (type, data) pairs in order.
struct PasteboardItem {
  std::vector<std::pair<std::string, core::Data>> values;
  friend bool operator==(const PasteboardItem &, const PasteboardItem &) = default;
};

// Whose read counts: the window a paste went to, by the workspace's key for
// it (Workspace.h's `FrontReading::window`; empty where it keys none), and
// its process (0: none named).
struct PasteboardReader {
  std::int32_t processIdentifier = 0;
  std::string window;
};

class Pasteboard {
public:
  virtual ~Pasteboard() = default;

  virtual std::int64_t changeCount() = 0;
  virtual std::size_t itemCount() = 0;
  // The types of one item, in the order it lists them.
  virtual std::vector<std::string> types(std::size_t itemIndex) = 0;
  // The data of one item for one type; none when it cannot be read.
  virtual std::optional<core::Data> data(std::size_t itemIndex, std::string_view type) = 0;

  // Empties the pasteboard and takes ownership of it; returns the new
  // change count.
  virtual std::int64_t clearContents() = 0;
  // Sets text for a type as a new item; true when accepted.
  virtual bool setString(std::string_view text, std::string_view type) = 0;
  // Adds the items in one write; true when accepted.
  virtual bool writeItems(const std::vector<PasteboardItem> &items) = 0;

  // Whether this pasteboard can tell when another program reads what it
  // holds (`onNextRead`).
  virtual bool tellsReads() const { return false; }
  // Calls `read` once, from any thread, when another program next reads
  // the contents the host holds here (a conversion of them served); the
  // waits are dropped when the host takes the pasteboard again. Never
  // called where reads are not told.
  virtual void onNextRead(std::function<void()> read) { (void)read; }
  // As `onNextRead`, counting only a read by the reader given (a program
  // that reads every new owner, a clipboard history, is not the window a
  // paste went to). Where the pasteboard cannot tell who reads, any read.
  virtual void onNextReadBy(const PasteboardReader &reader, std::function<void()> read) {
    (void)reader;
    onNextRead(std::move(read));
  }
};

} // namespace vesk::platform

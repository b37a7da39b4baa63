// "technique.storage": bounded read-only reads of files and SQLite
// databases, on the broker's work queue.

#include "adapters/TechniqueBroker.h"

#include <utility>

#include "adapters/TechniqueResults.h"
#include "automation/ReadOnlyStorage.h"

namespace vesk::adapters {

namespace {

using automation::AutomationFailure;
using automation::automationFailure;
using automation::ReadOnlyStorage;
using domain::ClientValue;

constexpr std::int64_t defaultStorageReadBytes = 1'048'576;
constexpr std::int64_t defaultStorageRows = 500;
// Another program's database decides how long a query takes.
constexpr core::Nanoseconds storageQueryDuration = std::chrono::seconds(5);

// One operation, as it runs on the work queue with the file already found,
// checked and held open.
struct StorageRead {
  StorageTechniqueRequest request;
  automation::CheckedFile file;
  std::size_t room = 0;
  core::MonotonicClock clock;
};

TechniqueResult readStoredFile(const StorageRead &read) {
  auto bytes = ReadOnlyStorage().readFile(read.file, read.request.maximumBytes.value_or(defaultStorageReadBytes));
  if (!bytes)
    return core::Unexpected(std::move(bytes).error());
  return ClientValue::string(core::base64Encode(bytes->view()));
}

TechniqueResult readJSONFile(const StorageRead &read) {
  auto value = ReadOnlyStorage().readJSON(read.file, read.request.maximumBytes.value_or(defaultStorageReadBytes));
  if (!value)
    return core::Unexpected(std::move(value).error());
  return std::move(*value);
}

TechniqueResult tailLines(const StorageRead &read) {
  auto tail = ReadOnlyStorage().tail(read.file, read.request.offset.value_or(0),
                                     read.request.maximumBytes.value_or(defaultStorageReadBytes));
  if (!tail)
    return core::Unexpected(std::move(tail).error());
  ClientValue::Array lines;
  lines.reserve(tail->lines.size());
  for (const auto &line : tail->lines)
    lines.push_back(ClientValue::string(core::base64Encode(line.view())));
  return ClientValue::object({{"linesBase64", ClientValue::array(std::move(lines))},
                              {"nextOffset", ClientValue::number(static_cast<double>(tail->nextOffset))}});
}

TechniqueResult tailJSONValues(const StorageRead &read) {
  auto tail = ReadOnlyStorage().tailJSONLines(read.file, read.request.offset.value_or(0),
                                              read.request.maximumBytes.value_or(defaultStorageReadBytes));
  if (!tail)
    return core::Unexpected(std::move(tail).error());
  return ClientValue::object({{"values", ClientValue::array(std::move(tail->values))},
                              {"nextOffset", ClientValue::number(static_cast<double>(tail->nextOffset))}});
}

TechniqueResult queryDatabase(const StorageRead &read) {
  // Rows that could not be sent are never built: the reply's room bounds
  // both one value and all of them.
  automation::SQLiteQueryBounds bounds;
  bounds.clock = read.clock;
  bounds.maximumDuration = storageQueryDuration;
  bounds.maximumValueBytes = static_cast<std::int64_t>(read.room);
  bounds.maximumResultBytes = read.room;
  bounds.sizeDetail = std::string(TechniqueBroker::resultTooLargeText);
  auto rows = ReadOnlyStorage().query(read.file, read.request.sql.value_or(""),
                                      read.request.bindings.value_or(std::vector<ClientValue>{}),
                                      read.request.maximumRows.value_or(defaultStorageRows), bounds);
  if (!rows)
    return core::Unexpected(std::move(rows).error());
  ClientValue::Array list;
  list.reserve(rows->size());
  for (auto &row : *rows)
    list.push_back(ClientValue::object(std::move(row.values)));
  return ClientValue::array(std::move(list));
}

using StorageReading = std::function<void(std::function<void(TechniqueResult)>)>;

// What starts the operation on the work queue and answers there; none for
// an operation that is not one of the five. Walking the path and reading
// both touch the disk, and a query may run for seconds.
std::optional<StorageReading> storageReading(core::Executor &work, StorageTechniqueRequest request,
                                             const ProtectedRoots &roots, std::size_t room, core::MonotonicClock clock) {
  using Operation = TechniqueResult (*)(const StorageRead &read);
  static const std::pair<std::string_view, Operation> operations[] = {
      {"file.read", &readStoredFile}, {"json.read", &readJSONFile},       {"file.tail", &tailLines},
      {"jsonl.tail", &tailJSONValues}, {"sqlite.query", &queryDatabase},
  };
  Operation run = nullptr;
  for (const auto &[name, operation] : operations)
    if (name == request.operation)
      run = operation;
  if (!run)
    return std::nullopt;
  auto read = std::make_shared<StorageRead>(StorageRead{std::move(request), {}, room, std::move(clock)});
  return [&work, read, roots, run](std::function<void(TechniqueResult)> done) {
    work.post([read, roots, run, done = std::move(done)] {
      auto file = openGuardedStorageFile(read->request.path, roots);
      if (!file)
        return done(core::Unexpected(std::move(file).error()));
      read->file = std::move(*file);
      auto result = run(*read);
      // No descriptor outlives the read.
      read->file = {};
      done(std::move(result));
    });
  };
}

} // namespace

core::Task<TechniqueBroker::Result> TechniqueBroker::serveStorage(ClientValue params, std::size_t room) {
  auto request = readTechniqueRequest<StorageTechniqueRequest>(params);
  if (!request)
    co_return core::Unexpected(std::move(request).error());
  const std::string operation = request->operation;
  auto reading = storageReading(work_, std::move(*request), protectedRoots_, room, clock_);
  if (!reading)
    co_return automationFailure(AutomationFailure::unsupported, "Unsupported storage operation " + operation);
  StorageReading begin = std::move(*reading);
  Result answer = co_await core::awaitCallback<Result>(std::move(begin));
  co_return answer;
}

} // namespace vesk::adapters

#pragma once

// The host's requests to an adapter that wait for their answers, by id.
// Each waiter is answered once: by its response, by a failure of its own
// (its write, its time limit), or with every other when the launch ends.
// A waiter answered may start a request at once, so it is answered after
// it has been taken out: the requests it starts wait on their own.

#include <functional>
#include <map>
#include <string>

#include "adapters/AdapterProcessError.h"
#include "domain/ClientValue.h"

namespace vesk::adapters {

class AdapterWaitingRequests {
public:
  using Answer = AdapterProcessResult<domain::ClientValue>;
  using Waiter = std::function<void(Answer)>;

  // Stored before its request is written: an answer can only find it.
  void add(std::string id, Waiter waiter);
  bool contains(const std::string &id) const { return waiting_.contains(id); }
  // Answers the request `id`; false when none waits by that id (never
  // sent, or already answered).
  bool complete(const std::string &id, Answer answer);
  // Fails every request waiting with `error`.
  void failAll(const AdapterProcessError &error);

private:
  std::map<std::string, Waiter> waiting_;
};

} // namespace vesk::adapters

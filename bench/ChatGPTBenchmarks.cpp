// The slot order is resolved on the main executor at every refresh, beside the
// joystick's 16 ms tick: 2,000 threads in 50 projects with six visible rows
// should resolve well under 2 ms.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "clients/codex/CodexAcrylicSlotResolver.h"

namespace vesk::bench::chatgpt_benchmarks {

namespace {

using namespace vesk::clients;
using vesk::domain::CodexThreadDescriptor;

struct Workload {
  ChatGPTSidebarState state;
  std::vector<CodexThreadDescriptor> threads;
  std::vector<std::string> visibleTitles;
};

// Builds 2,000 threads, forty to each project's folder, with overlapping memberships and repeated
// titles so that the resolver meets ambiguous input.
Workload makeWorkload() {
  Workload workload;
  constexpr int projects = 50;
  constexpr int threads = 2000;
  for (int project = 0; project < projects; ++project) {
    std::string id = "project-" + std::to_string(project);
    workload.state.projectOrder.push_back(id);
    workload.state.projectsByID[id] = {id, id, {"/home/me/code/" + id, "/home/me/alt/" + id}};
  }
  workload.state.projectSortMode = ChatGPTSidebarSortMode::priority;
  for (int index = 0; index < threads; ++index) {
    CodexThreadDescriptor thread;
    thread.id = "thread-" + std::to_string(index);
    // Titles repeat after 1,900, so threads 1900 to 1999 share theirs with 0 to 99. The double
    // space means that no title equals a visible row's text byte for byte.
    thread.title = "Task  number " + std::to_string(index % 1900) + " of the backlog";
    // Names the project's first folder only once the dots are resolved: "project-3/./src/.." is
    // project-3.
    thread.cwd = "/home/me/code/project-" + std::to_string(index % projects) + "/./src/..";
    // Scatters the dates out of index order; each second from 0 to 999 falls to two threads, such
    // as 0 and 1000.
    thread.updatedAt = vesk::core::Date(vesk::core::Seconds(index * 7 % 1000));
    thread.phase = static_cast<vesk::domain::CodexThreadPhase>(index % 7);
    // The explicit project can differ from the folder's: thread 20 runs in project-20 but is
    // assigned to project-7.
    if (index % 10 == 0)
      workload.state.projectIDByThreadID[thread.id] = "project-" + std::to_string(index % 13);
    // Overlaps the assignment above: thread 90 is projectless and also assigned to project-12.
    if (index % 9 == 0)
      workload.state.projectlessThreadIDs.insert(thread.id);
    if (index % 5 == 0)
      workload.state.unreadThreadIDs.insert(thread.id);
    workload.threads.push_back(std::move(thread));
  }
  workload.state.pinnedThreadIDs = {"thread-3", "thread-1903"};
  // 3 and 1903 give the same row text, "Task number 3 of the backlog", and both threads are
  // pinned, so title alone cannot tell these two rows apart.
  for (int index : {3, 1903, 40, 41, 500, 1200})
    workload.visibleTitles.push_back(" Task number " + std::to_string(index % 1900) + " of the backlog ");
  return workload;
}

void BM_ResolveSlots(benchmark::State &benchmarkState) {
  const Workload workload = makeWorkload();
  const std::optional<std::vector<std::string>> titles = workload.visibleTitles;
  for (auto _ : benchmarkState) {
    auto resolution = CodexAcrylicSlotResolver::resolve(workload.state, workload.threads, titles);
    // Reports an error if the resolver did not take its order from the visible rows, since the
    // time would then belong to another path.
    if (!resolution.usesAccessibilityAcrylicOrder)
      benchmarkState.SkipWithError("the visible rows did not match");
    benchmark::DoNotOptimize(resolution);
  }
}
BENCHMARK(BM_ResolveSlots)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace vesk::bench::chatgpt_benchmarks

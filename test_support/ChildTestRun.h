#pragma once

#include <string>

namespace vesk::testing {

// Runs one test of this very test binary again in a child process with the
// given environment assignments ("TZ=UTC LANG=C"), and reports a failure
// unless the child ran it and it passed. The child tells itself apart by a
// variable of the assignments.
void expectTestPassesInChild(const std::string &assignments, const std::string &testName);

} // namespace vesk::testing

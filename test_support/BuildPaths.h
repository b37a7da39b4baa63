#pragma once

#include <string_view>

namespace vesk::testing {

// Where the build put a program the tests run (the host, the controller
// tool, the test window, ...) or where a file of the tree is that a test
// reads, by name: "VESK_HOST_PROGRAM". The build writes them into one
// generated source of its own folder, so that no other unit of the tests
// depends on where the tree or the build folder is (the compile cache then
// serves every clone). An environment variable of the same name, where set,
// wins: a test binary run by hand from another folder can be pointed
// elsewhere.
//
// A name the build has no path for, or whose path does not exist (not built
// yet, the tree or the build folder moved since), ends the run with status 1
// and one line that names the variable to set.
const char *buildPath(std::string_view name);

} // namespace vesk::testing

#include "test_support/ChildTestRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace vesk::testing {

void expectTestPassesInChild(const std::string &assignments, const std::string &testName) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(self.find('\''), std::string::npos);
  // The child runs the one test whatever share of the tests this process runs.
  std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " + assignments + " '" + self +
                        "' --gtest_filter=" + testName + " 2>&1";
  FILE *child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, child))
    output.append(buffer, count);
  int status = pclose(child);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

} // namespace vesk::testing

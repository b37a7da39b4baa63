/*
 * Runs a table of texts through readURL and compares each result with the expected ReadURL or
 * none. The rows pin down lower-cased schemes, dropped empty path components and queries,
 * percent-decoding, an absent host and refused texts.
 */
#include "core/URLReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::core {
namespace {

TEST(URLReader, ReadsSchemeHostAndDecodedPathComponents) {
  struct Case {
    std::string text;
    std::optional<ReadURL> expected;
  };
  // The last row gives its length explicitly so that the NUL byte stays in the text; built from
  // the bare literal, the string would end just before it.
  const std::vector<Case> cases = {
      {"https://claude.ai/epitaxy/abc", ReadURL{"https", "claude.ai", {"epitaxy", "abc"}}},
      {"https://example.com/epitaxy/abc", ReadURL{"https", "example.com", {"epitaxy", "abc"}}},
      {"https://claude.ai/epitaxy", ReadURL{"https", "claude.ai", {"epitaxy"}}},
      {"https://claude.ai/epitaxy/", ReadURL{"https", "claude.ai", {"epitaxy"}}},
      // Each component is decoded on its own: an encoded slash stays inside.
      {"https://claude.ai/epitaxy/local%5Fa%2Fb%20c", ReadURL{"https", "claude.ai", {"epitaxy", "local_a/b c"}}},
      {"HTTPS://claude.ai//x?y=1#z", ReadURL{"https", "claude.ai", {"x"}}},
      // Schemes libcurl does not speak are read too.
      {"claude://claude.ai/new", ReadURL{"claude", "claude.ai", {"new"}}},
      {"file:///tmp/a%", ReadURL{"file", std::nullopt, {"tmp", "a%"}}},
      {"not a url", std::nullopt},
      {"/epitaxy/abc", std::nullopt},
      {"", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {std::string("https://claude.ai/\0x", 19), std::nullopt},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the text is printed to tell which row
  // failed.
  for (const auto &c : cases)
    EXPECT_EQ(readURL(c.text), c.expected) << c.text;
}

} // namespace
} // namespace vesk::core

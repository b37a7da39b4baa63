/*
 * Pins down which strings count as URI references, then how a "technique.url" request uses that
 * rule before anything is opened. The first test calls the parser directly with a table of
 * strings. The others send JSON parameters through a simulated broker and compare the answer,
 * flattened to text, with the expected result or error. The simulated desktop stands in for
 * installed applications and the URL opener, so a test can also see what went out and in which
 * state.
 */
#include "adapters/URIReference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/testing/SimulatedTechniqueBroker.h"

namespace link_technique_tests {
namespace {

using namespace vesk;
using adapters::isURIReference;
using adapters::testing::clientValue;
using adapters::testing::describeResult;
using adapters::testing::SimulatedTechniqueBroker;

TEST(URIReference, TheGrammarDecidesWhatIsAReference) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A colon before any slash must end a valid scheme: "x:" passes, "1http:" and ":empty-scheme"
  // fail, and "no-scheme/with:colon" passes because the slash comes first. Strings with embedded
  // NULs carry explicit lengths (15 and 8); without them the last would shrink to "nul", a valid
  // relative path.
  const Case cases[] = {
      {"https://example.com/a/b?c=d&e#f", true},
      {"mailto:someone@example.com", true},
      {"urn:isbn:0451450523", true},
      {"x:", true},
      {"file:///tmp/a%20b", true},
      {"http://user:pw@[::1]:8080/", true},
      {"http://[v7.fe:80]/", true},
      {"//host/only", true},
      {"relative/path", true},
      {"no-scheme/with:colon", true},
      {"/absolute", true},
      {"?query/with?marks", true},
      {"#fragment", true},
      {"!$&'()*+,;=-._~:@", false}, // a colon in the first segment of a relative path
      {"a!$&'()*+,;=-._~@/:", true},
      {"", false},
      {"a b", false},
      {"%", false},
      {"100%", false},
      {"%4", false},
      {"%zz", false},
      {"https://example.com/#a#b", false},
      {"1http://example.com", false},
      {":empty-scheme", false},
      {"http://[::1/", false},
      {"http://[fe80::1%25eth0]/", false},
      {std::string("http://[::0\0\0]/", 15), false},
      {"http://host:port/", false},
      {"http://ho st/", false},
      {"http://a]b/", false},
      {"caf\xc3\xa9", false},
      {"a\"b", false},
      {"<a>", false},
      {"a{b}", false},
      {"a\\b", false},
      {"tab\there", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(isURIReference(c.text), c.valid) << c.text;
}

TEST(LinkTechnique, AURLIsCheckedThenOpenedAfterItsApplicationComesForward) {
  SimulatedTechniqueBroker fixture;
  fixture.desktop.install("com.example.browser", "/Applications/Browser.app", platform::BundleInfo());
  std::vector<std::string> opened;
  fixture.desktop.setURLHandler([&](std::string_view url) {
    // Whether the target was already running when the URL went out.
    bool forward = fixture.desktop.application(std::string_view("com.example.browser")) != nullptr;
    // The suffix puts the launch order into the recorded text, so one comparison at the end checks
    // both.
    opened.push_back(std::string(url) + (forward ? " (browser running)" : ""));
    return true;
  });
  struct Case {
    const char *params;
    const char *answer;
  };
  // The rows share one fixture and run in order: the mailto row must precede the browser row, or
  // its URL would be recorded with the browser running. "a b" with an installed target still fails
  // as invalid, so syntax is checked before the target. Schemes compare case-sensitively, and an
  // empty allowed list refuses every scheme while an absent one lets https through.
  const Case cases[] = {
      {R"({"url":""})", "invalidRequest: The URL is invalid"},
      {R"({"url":"a b"})", "invalidRequest: The URL is invalid"},
      {R"({"url":"%"})", "invalidRequest: The URL is invalid"},
      {R"({"url":"just/a/path"})", "invalidRequest: The URL has no scheme"},
      {R"({"url":"Mailto:a@example.com","allowedSchemes":["mailto"]})",
       "invalidRequest: URL scheme Mailto is not allowed"},
      {R"({"url":"mailto:a@example.com","allowedSchemes":[]})", "invalidRequest: URL scheme mailto is not allowed"},
      {R"({"url":"a b","targetBundleIdentifier":"com.example.browser"})", "invalidRequest: The URL is invalid"},
      {R"({"url":"https://example.com/x","targetBundleIdentifier":"com.example.missing"})",
       "targetUnavailable: Application com.example.missing is not installed"},
      {R"({"url":"mailto:a@example.com","allowedSchemes":["https","mailto"]})", "true"},
      {R"({"url":"https://example.com/y","targetBundleIdentifier":"com.example.browser"})", "true"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(describeResult(fixture.serve("technique.url", clientValue(c.params))), c.answer) << c.params;
  // Exactly two entries also proves that no refused request reached the handler.
  EXPECT_EQ(opened, (std::vector<std::string>{"mailto:a@example.com",
                                              "https://example.com/y (browser running)"}));
  EXPECT_EQ(fixture.desktop.openRequests().size(), 1u) << "only the installed target was launched";
}

TEST(LinkTechnique, AURLThatNothingOpensIsReportedAsRejected) {
  SimulatedTechniqueBroker fixture;
  // The URL is well formed and has a scheme, so it passes the request checks and fails only at the
  // desktop, where this fixture sets no handler.
  EXPECT_EQ(describeResult(fixture.serve("technique.url", clientValue(R"({"url":"zz-unknown:thing"})"))),
            "launchFailed: The desktop could not open the URL");
}

} // namespace
} // namespace link_technique_tests

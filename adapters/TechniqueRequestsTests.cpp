/*
 * Checks how readTechniqueRequest turns JSON params into typed request records, and which key it
 * blames when it refuses them. A single table drives the test: each row holds a JSON text, the
 * reader for one record type, and either the record expected back or the key path of the failure.
 * The text is decoded to a client value, read as the record, then encoded to a client value again,
 * so records of different types are compared in one common form. Rows share no state, so a new one
 * can be added anywhere in the table.
 */
#include "adapters/TechniqueRequests.h"

#include <gtest/gtest.h>

#include "adapters/ClientValueCodec.h"
#include "core/JsonCoding.h"

namespace technique_request_tests {
namespace {

using namespace vesk;
using adapters::readTechniqueRequest;
using automation::AutomationFailure;
using domain::ClientValue;

// Both the params and the expected records pass through here, so the two sides of a comparison are
// decoded alike. The text must be valid JSON, since the result is taken without a check.
ClientValue paramsOf(std::string_view text) { return vesk::json::decode<ClientValue>(text).value(); }

// Reads the params as the record and writes the record back, so that a
// case can show exactly what was read.
using ReadBack = automation::AutomationResult<ClientValue> (*)(const ClientValue &params);

// Each record type gives a function of the same signature, which is what lets rows for different
// records sit in one table. Keys the record does not know are dropped on the way: "extra" in the
// hooks row is missing from what comes back.
template <class Record> automation::AutomationResult<ClientValue> readBack(const ClientValue &params) {
  auto record = readTechniqueRequest<Record>(params);
  // The error is passed on untouched, so the kind and detail checked below are the reader's own.
  if (!record)
    return core::Unexpected(record.error());
  return adapters::ClientValueCodec::encode(*record).value();
}

TEST(TechniqueRequests, ParamsAreReadStrictlyAndFailuresNameTheirKey) {
  // A row sets exactly one of readAs and failsAt; the loop looks at readAs first and takes null to
  // mean that a failure is expected.
  struct Case {
    const char *name;
    ReadBack read;
    const char *params;
    // The record written back, or the key path of the failure.
    const char *readAs = nullptr;
    // Must be non-null whenever readAs is null, because the loop dereferences it. An empty path
    // means that the params as a whole were refused, not one key.
    const char *failsAt = nullptr;
  };
  // Paths use dots for object keys and zero-based brackets for list elements, so strokes[1].shift
  // is the second stroke. Limits are tested at their edge: 2147483647 is 2^31 - 1 and is read, one
  // more fails. 9007199254740993 is 2^53 + 1, which a double cannot hold; it lies midway between
  // two doubles and rounds to the even one, 9007199254740992. Null counts as absent for the
  // accessibility value, yet is kept inside a list or a nested object.
  const Case cases[] = {
      {"input with every key absent", readBack<adapters::InputTechniqueRequest>, "{}", "{}"},
      {"params that are not an object", readBack<adapters::InputTechniqueRequest>, "[]", nullptr, ""},
      {"cli without params", readBack<adapters::CLITechniqueRequest>, "{}", nullptr, "executable"},
      {"cli without arguments", readBack<adapters::CLITechniqueRequest>, R"({"executable":"/bin/sh","environment":{}})",
       nullptr, "arguments"},
      {"cli without environment", readBack<adapters::CLITechniqueRequest>, R"({"executable":"/bin/sh","arguments":[]})",
       nullptr, "environment"},
      {"cli with a null environment", readBack<adapters::CLITechniqueRequest>,
       R"({"executable":"/bin/sh","arguments":[],"environment":null})", nullptr, "environment"},
      {"cli with empty arguments and environment", readBack<adapters::CLITechniqueRequest>,
       R"({"executable":"/bin/sh","arguments":[],"environment":{}})",
       R"({"executable":"/bin/sh","arguments":[],"environment":{}})"},
      {"a number in the environment", readBack<adapters::CLITechniqueRequest>,
       R"({"executable":"/bin/sh","arguments":[],"environment":{"HOME":"/h","LEVEL":1}})", nullptr,
       "environment.LEVEL"},
      {"a number among the arguments", readBack<adapters::CLITechniqueRequest>,
       R"({"executable":"/bin/sh","arguments":["-c",2],"environment":{}})", nullptr, "arguments[1]"},
      {"a process id with a fraction", readBack<adapters::InputTechniqueRequest>, R"({"processIdentifier":3.5})",
       nullptr, "processIdentifier"},
      {"a process id past 32 bits", readBack<adapters::InputTechniqueRequest>, R"({"processIdentifier":2147483648})",
       nullptr, "processIdentifier"},
      {"the largest process id", readBack<adapters::InputTechniqueRequest>, R"({"processIdentifier":2147483647})",
       R"({"processIdentifier":2147483647})"},
      {"button -1", readBack<adapters::InputTechniqueRequest>, R"({"button":-1})", nullptr, "button"},
      {"a key code past 16 bits", readBack<adapters::InputTechniqueRequest>,
       R"({"strokes":[{"keyCode":65536,"command":false,"control":false,"option":false,"shift":false}]})", nullptr,
       "strokes[0].keyCode"},
      {"a stroke without shift after a complete one", readBack<adapters::InputTechniqueRequest>,
       R"({"strokes":[{"keyCode":0,"command":true,"control":false,"option":false,"shift":false},
                      {"keyCode":1,"command":false,"control":false,"option":false}]})",
       nullptr, "strokes[1].shift"},
      {"a modifier given as a string", readBack<adapters::InputTechniqueRequest>,
       R"({"strokes":[{"keyCode":0,"command":"true","control":false,"option":false,"shift":false}]})", nullptr,
       "strokes[0].command"},
      {"keys are read in order, the first failure wins", readBack<adapters::InputTechniqueRequest>,
       R"({"mediaKey":"1","operation":7})", nullptr, "operation"},
      {"Operation in place of operation: input reads none", readBack<adapters::InputTechniqueRequest>,
       R"({"Operation":"scroll","vertical":-3})", R"({"vertical":-3})"},
      {"Operation in place of operation: os fails", readBack<adapters::OSTechniqueRequest>,
       R"({"Operation":"audio.state"})", nullptr, "operation"},
      {"an operation that is null", readBack<adapters::OSTechniqueRequest>, R"({"operation":null})", nullptr,
       "operation"},
      {"value null is absent", readBack<adapters::AccessibilityTechniqueRequest>,
       R"({"operation":"set","handle":"h","name":"AXValue","value":null})",
       R"({"operation":"set","handle":"h","name":"AXValue"})"},
      {"a value of any kind", readBack<adapters::AccessibilityTechniqueRequest>,
       R"({"operation":"set","value":[1,{"a":null}]})", R"({"operation":"set","value":[1,{"a":null}]})"},
      {"one null binding", readBack<adapters::StorageTechniqueRequest>,
       R"({"operation":"sqlite.query","path":"/db","bindings":[null]})",
       R"({"operation":"sqlite.query","path":"/db","bindings":[null]})"},
      {"an offset past 2^53 arrives rounded", readBack<adapters::StorageTechniqueRequest>,
       R"({"operation":"file.tail","path":"/log","offset":9007199254740993})",
       R"({"operation":"file.tail","path":"/log","offset":9007199254740992})"},
      {"an offset below zero", readBack<adapters::StorageTechniqueRequest>,
       R"({"operation":"file.tail","path":"/log","offset":-1})", nullptr, "offset"},
      {"storage without a path", readBack<adapters::StorageTechniqueRequest>, R"({"operation":"file.read"})", nullptr,
       "path"},
      {"a depth given as a string of digits", readBack<adapters::AccessibilityTechniqueRequest>,
       R"({"operation":"snapshot","maximumDepth":"8"})", nullptr, "maximumDepth"},
      {"attribute names that are not all strings", readBack<adapters::AccessibilityTechniqueRequest>,
       R"({"operation":"snapshot","attributes":["AXRole",true]})", nullptr, "attributes[1]"},
      {"seconds with a fraction", readBack<adapters::OSTechniqueRequest>,
       R"({"operation":"keepAwake.enable","seconds":1.5})", nullptr, "seconds"},
      {"a flag given as a number", readBack<adapters::OSTechniqueRequest>, R"({"operation":"audio.mute","flag":1})",
       nullptr, "flag"},
      {"url without its url", readBack<adapters::URLTechniqueRequest>, R"({"allowedSchemes":["https"]})", nullptr,
       "url"},
      {"schemes that are not a list", readBack<adapters::URLTechniqueRequest>,
       R"({"url":"https://example.com","allowedSchemes":"https"})", nullptr, "allowedSchemes"},
      {"endpoint with a timeout as text", readBack<adapters::EndpointTechniqueRequest>,
       R"({"operation":"unix.request","path":"/s","timeout":"5"})", nullptr, "timeout"},
      {"hooks with every optional key", readBack<adapters::HookTechniqueRequest>,
       R"({"operation":"drain","inboxID":"A","maximumEvents":500,"maximumBytes":10,"extra":true})",
       R"({"operation":"drain","inboxID":"A","maximumEvents":500,"maximumBytes":10})"},
  };
  for (const auto &c : cases) {
    // All rows share the assertions below, so the row's name is what tells a reader which one
    // failed.
    SCOPED_TRACE(c.name);
    auto read = c.read(paramsOf(c.params));
    if (c.readAs) {
      // The fatal form is needed because the next line dereferences the result; it also ends the
      // test, leaving later rows unrun.
      ASSERT_TRUE(read) << read.error().detail;
      // Compares decoded values rather than text, so spacing in the expected JSON does not matter.
      EXPECT_EQ(*read, paramsOf(c.readAs));
      continue;
    }
    // Stops here on an unexpected success, since there would be no error to inspect.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, AutomationFailure::invalidRequest);
    // The kit's message: the kind's sentence, then the key path that failed.
    const std::string &detail = read.error().detail;
    // The colons on both sides pin the whole path: expecting "environment" does not match a
    // failure at "environment.LEVEL", and "shift" would not match "strokes[1].shift".
    if (*c.failsAt)
      EXPECT_NE(detail.find(std::string(": ") + c.failsAt + ": "), std::string::npos) << detail;
    else
      EXPECT_EQ(detail, "The value has the wrong type: Expected an object but found an array instead");
  }
}

} // namespace
} // namespace technique_request_tests

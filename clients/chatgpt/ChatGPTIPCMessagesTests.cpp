/*
 * Checks the frame decoder, the envelope encoding, the bounds on received bodies, the number
 * conversion, the patch rules and the error texts. Most tests walk a table of cases and print the
 * case's name or input when one fails. Frames are built by the local `header` and `frame` helpers
 * and not by the encoder under test, so a mistake in the encoder's byte order cannot hide one in
 * the decoder. Expected JSON is compared as parsed values, except where the exact text matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clients/chatgpt/ChatGPTIPCMessages.h"
#include "clients/chatgpt/testing/ChatGPTTestSupport.h"
#include "core/JsonCoding.h"

namespace vesk::clients {
namespace {

using domain::ClientValue;
using chatgpt::testing::parsed;

// Writes a length header without any limit check, so tests can announce lengths that
// `encodeChatGPTIPCFrame` refuses. The lowest byte goes first: 6 becomes 06 00 00 00.
std::string header(std::uint32_t length) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  return bytes;
}

// One complete frame; the three bytes of "xyz" give seven bytes in all.
std::string frame(const std::string &body) { return header(static_cast<std::uint32_t>(body.size())) + body; }

// Feeds each case's chunks to one decoder and compares the bodies after every chunk, so a body
// handed out too early or too late fails as well as a wrong one.
TEST(ChatGPTIPCFrameDecoder, AssemblesFramesAcrossReadsAndKeepsPartialOnes) {
  struct Case {
    const char *name;
    // One call of `append` for each entry; `bodiesPerChunk` must have an entry for each of them,
    // since both are read with the same index.
    std::vector<std::string> chunks;
    std::vector<std::vector<std::string>> bodiesPerChunk;
    // Bytes expected to remain after the last chunk, header bytes included.
    std::size_t bufferedAfter;
  };
  std::string six = "abcdef";
  // The second case sends 6 + 7 + 3 = 16 bytes. The first 13 are consumed, and the 3 left are not
  // even a whole header, so the decoder must keep them without reading a length. The zero-length
  // case shows that an empty body is still a body, unlike an empty list.
  const Case cases[] = {
      {"six-byte body arriving one byte short, then whole",
       {header(6) + six.substr(0, 5), six.substr(5)},
       {{}, {six}},
       0},
      {"two whole frames and three bytes of a third",
       {frame("{}") + frame("[1]") + frame("xyz").substr(0, 3)},
       {{"{}", "[1]"}},
       3},
      {"a zero-length frame is one empty body", {header(0)}, {{""}}, 0},
      {"a header split across reads", {header(2).substr(0, 1), header(2).substr(1) + "ok"}, {{}, {"ok"}}, 0},
      {"many small frames in one read", {frame("a") + frame("b") + frame("c")}, {{"a", "b", "c"}}, 0},
  };
  for (const auto &c : cases) {
    // A fresh decoder for each case, because leftover bytes would shift the frames of the next
    // one.
    ChatGPTIPCFrameDecoder decoder;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto bodies = decoder.append(c.chunks[i]);
      ASSERT_TRUE(bodies.has_value()) << c.name;
      EXPECT_EQ(*bodies, c.bodiesPerChunk[i]) << c.name << " chunk " << i;
    }
    EXPECT_EQ(decoder.bufferedBytes(), c.bufferedAfter) << c.name;
  }
}

// A length equal to the limit is a legal frame that is waited for, while one more is refused from
// the header alone. Neither part needs a real 32 MiB body, since the decision falls on the first 4
// bytes.
TEST(ChatGPTIPCFrameDecoder, TheCapIsInclusiveAndAnOversizedHeaderDropsEverything) {
  ChatGPTIPCFrameDecoder decoder;
  auto waiting = decoder.append(header(chatGPTIPCMaximumBody));
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(waiting->empty());
  // Just the header is held; the decoder waits for the body and reports no failure.
  EXPECT_EQ(decoder.bufferedBytes(), 4u);

  ChatGPTIPCFrameDecoder over;
  auto refused = over.append(header(chatGPTIPCMaximumBody + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ChatGPTIPCFailure::invalidFrame);
  EXPECT_EQ(over.bufferedBytes(), 0u);

  // The whole frame before the bad header is dropped with it.
  ChatGPTIPCFrameDecoder mixed;
  // The decoder has already taken out "{}" when it meets the length 0xffffffff. The call still
  // returns an error alone, and "junk" goes too, because after a bad length there is no telling
  // where the next frame would start.
  auto dropped = mixed.append(frame("{}") + header(0xffffffff) + "junk");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(mixed.bufferedBytes(), 0u);
  // The decoder starts clean afterwards.
  auto again = mixed.append(frame("[]"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::vector<std::string>{"[]"});
}

// Sends 6 + 1,048,580 + 6 = 1,048,592 bytes in 17 reads of at most 65,536. The small frame in
// front leaves `consumed_` at 6 while the large body is collected, so the body has to be cut out
// at an offset. After 16 reads it still lacks 10 bytes; the last read of 16 bytes completes it and
// brings the whole final frame.
TEST(ChatGPTIPCFrameDecoder, ALargeBodyInManyReadsComesOutWhole) {
  ChatGPTIPCFrameDecoder decoder;
  std::string body(1 << 20, 'x');
  std::string bytes = frame("{}") + frame(body) + frame("[]");
  std::vector<std::string> bodies;
  for (std::size_t at = 0; at < bytes.size(); at += 65'536) {
    auto got = decoder.append(std::string_view(bytes).substr(at, 65'536));
    ASSERT_TRUE(got.has_value());
    bodies.insert(bodies.end(), got->begin(), got->end());
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "{}");
  EXPECT_EQ(bodies[1], body);
  EXPECT_EQ(bodies[2], "[]");
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

// Pins the exact bytes on the wire and the limit at both sides: a body of exactly the maximum size
// passes and one byte more fails.
TEST(ChatGPTIPCFrames, EncodingIsLittleEndianAndRefusesOversizedBodies) {
  auto encoded = encodeChatGPTIPCFrame("{\"a\":1}");
  ASSERT_TRUE(encoded.has_value());
  // The length 11 is given explicitly, 4 header bytes and 7 of body, because the literal contains
  // zero bytes at which a plain C string would end.
  EXPECT_EQ(*encoded, std::string("\x07\x00\x00\x00{\"a\":1}", 11));

  std::string atCap(chatGPTIPCMaximumBody, ' ');
  EXPECT_TRUE(encodeChatGPTIPCFrame(atCap).has_value());
  atCap.push_back(' ');
  auto over = encodeChatGPTIPCFrame(atCap);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ChatGPTIPCFailure::invalidFrame);
}

// Compares whole envelopes as parsed values and also searches the raw text. Once parsed, 3000 and
// 3000.0 are both just numbers, so only the text can show that the timeout was written without a
// fraction.
TEST(ChatGPTIPCFrames, EnvelopesCarryTheirKeysAndWholeMilliseconds) {
  // 3.0 seconds must become 3000 milliseconds; version 0 checks that a zero is written out and not
  // left away.
  auto request = makeChatGPTIPCRequest("8C1E1B8A-0000-4000-8000-000000000001", "initializing-client", 0,
                                       "initialize",
                                       ClientValue::object({{"clientType", ClientValue::string("vesk-nimbo-helper")}}),
                                       3.0);
  std::string text = chatGPTIPCJSONText(request);
  EXPECT_NE(text.find("\"timeoutMs\":3000"), std::string::npos) << text;
  EXPECT_EQ(text.find("3000.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"version\":0"), std::string::npos) << text;
  EXPECT_EQ(parsed(text), parsed(R"({"type":"request","requestId":"8C1E1B8A-0000-4000-8000-000000000001",
      "sourceClientId":"initializing-client","version":0,"method":"initialize",
      "params":{"clientType":"vesk-nimbo-helper"},"timeoutMs":3000})"));

  auto broadcast = makeChatGPTIPCBroadcast("client-1", 1, "thread-stream-following-changed",
                                           ClientValue::object({{"following", ClientValue::boolean(true)}}));
  EXPECT_EQ(parsed(chatGPTIPCJSONText(broadcast)),
            parsed(R"({"type":"broadcast","method":"thread-stream-following-changed","sourceClientId":"client-1",
                "version":1,"params":{"following":true}})"));
  EXPECT_NE(chatGPTIPCJSONText(makeChatGPTIPCRequest("x", "y", 1, "m", ClientValue::object({}), 10.0))
                .find("\"timeoutMs\":10000"),
            std::string::npos);
}

// The empty body matters here: the decoder accepts a zero-length frame, so it is the JSON step
// that must refuse it. The detail must not be empty, because `userText` shows it after the colon.
TEST(ChatGPTIPCFrames, BodiesThatAreNotJSONFailWithAReason) {
  for (const char *body : {"", "{", "not json", "{\"a\":}"}) {
    auto decoded = decodeChatGPTIPCBody(body);
    ASSERT_FALSE(decoded.has_value()) << body;
    EXPECT_EQ(decoded.error().kind, ChatGPTIPCFailure::invalidMessage);
    EXPECT_FALSE(decoded.error().detail.empty());
  }
}

// Arrays inside each other, two bytes for each level: 512 levels take 1,024 bytes and 20,000
// levels take 40,000.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "[{},{},...]" holding `objects` empty objects: `objects` + 1 values.
std::string emptyObjects(std::size_t objects) {
  std::string body = "[";
  for (std::size_t index = 0; index < objects; ++index)
    body += index == 0 ? "{}" : ",{}";
  return body + "]";
}

// Tries both bounds from each side. `refusal` is compared with the exact detail, so a body refused
// for the wrong reason fails the test too.
TEST(ChatGPTIPCFrames, BodiesPastTheNestingOrValueBoundAreRefusedBeforeTheyAreBuilt) {
  struct Case {
    const char *name;
    std::string body;
    const char *refusal; // none: accepted
  };
  // The outer array counts as a value, so `chatGPTIPCMaximumValues - 1` objects make exactly
  // 200,000 values and one object more goes past the bound. In the last case each object takes
  // three bytes with its comma, so 10,485,760 of them fill about 30 MiB.
  const Case cases[] = {
      {"512 levels", nested(512), nullptr},
      {"a reply of 40 KB nested 20,000 deep", nested(20'000), "The document is nested too deeply"},
      {"values up to the bound", emptyObjects(chatGPTIPCMaximumValues - 1), nullptr},
      {"one value past the bound", emptyObjects(chatGPTIPCMaximumValues), "The document holds more values than allowed"},
      {"30 MiB of empty objects", emptyObjects(30 * 1024 * 1024 / 3),
       "The document holds more values than allowed"},
  };
  for (const auto &c : cases) {
    auto decoded = decodeChatGPTIPCBody(c.body);
    if (!c.refusal) {
      EXPECT_TRUE(decoded.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind, ChatGPTIPCFailure::invalidMessage) << c.name;
    EXPECT_EQ(decoded.error().detail, c.refusal) << c.name;
  }
  // Shows that the frame limit of 32 MiB would let the last case through, so the value bound is
  // what stops it.
  EXPECT_LT(30u * 1024 * 1024, chatGPTIPCMaximumBody) << "the 30 MiB body passes the frame bound";
}

// 9.2e18 lies just below 2^63, about 9.223e18, and converts; 1e19 lies above it and gives none.
// Converting such a number without the range check would be undefined behaviour in C++.
TEST(ChatGPTIPCFrames, NumbersBecomeIntegersTowardZeroWithinRange) {
  struct Case {
    double number;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {-0.5, 0}, {1.9, 1}, {-1.9, -1}, {7, 7}, {9.2e18, std::int64_t(9.2e18)}, {1e19, std::nullopt},
      {-1e19, std::nullopt}, {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(chatGPTIPCInteger(c.number), c.expected) << c.number;
}

// Each case runs one patch through `applyConversationPatches`, so the checks on the patch object's
// own shape are covered along with the path rules.
TEST(ChatGPTConversationPatches, OperationsFollowTheirPathRules) {
  struct Case {
    const char *name;
    const char *target;
    const char *patch;
    const char *expected; // nullptr when it fails
    // Read only when `expected` is null; successful cases fill it with `F{}`, which carries no
    // meaning there.
    ChatGPTConversationPatchFailure failure;
  };
  using F = ChatGPTConversationPatchFailure;
  // The failure kinds follow the component's type as well as the operation. An `add` without a
  // value is `invalidPath` at an index but `invalidPatch` at the root, and `replace` at a key
  // without one is `invalidPatch` too. Indexes are cut toward zero before they are checked, so 1.9
  // means element 1 and -0.5 element 0, while 1e300 has no 64-bit integer and fails.
  const Case cases[] = {
      {"replace of a missing member adds it", R"({"a":1})", R"({"op":"replace","path":["b"],"value":2})",
       R"({"a":1,"b":2})", F{}},
      {"add of an existing member overwrites", R"({"a":1})", R"({"op":"add","path":["a"],"value":3})", R"({"a":3})",
       F{}},
      {"a present null value is a value", R"({"a":1})", R"({"op":"replace","path":["a"],"value":null})",
       R"({"a":null})", F{}},
      {"remove of a member", R"({"a":1,"b":2})", R"({"op":"remove","path":["a"]})", R"({"b":2})", F{}},
      {"remove of a missing member", R"({"a":1})", R"({"op":"remove","path":["b"]})", nullptr, F::invalidPath},
      {"add at the length appends", R"([1,2])", R"({"op":"add","path":[2],"value":3})", R"([1,2,3])", F{}},
      {"add past the length", R"([1,2])", R"({"op":"add","path":[3],"value":3})", nullptr, F::invalidPath},
      {"add inserts before the index", R"([1,2])", R"({"op":"add","path":[0],"value":0})", R"([0,1,2])", F{}},
      {"add without a value at an index", R"([1])", R"({"op":"add","path":[0]})", nullptr, F::invalidPath},
      {"replace at an index", R"([1,2])", R"({"op":"replace","path":[1],"value":9})", R"([1,9])", F{}},
      {"replace at the length", R"([1,2])", R"({"op":"replace","path":[2],"value":9})", nullptr, F::invalidPath},
      {"remove at an index", R"([1,2,3])", R"({"op":"remove","path":[1]})", R"([1,3])", F{}},
      {"remove past the end", R"([1])", R"({"op":"remove","path":[1]})", nullptr, F::invalidPath},
      {"index -0.5 is index 0", R"([1,2])", R"({"op":"replace","path":[-0.5],"value":0})", R"([0,2])", F{}},
      {"index 1.9 is index 1", R"([1,2])", R"({"op":"replace","path":[1.9],"value":0})", R"([1,0])", F{}},
      {"negative index", R"([1,2])", R"({"op":"remove","path":[-1]})", nullptr, F::invalidPath},
      {"out-of-range index", R"([1,2])", R"({"op":"remove","path":[1e300]})", nullptr, F::invalidPath},
      {"remove with an empty path gives null", R"({"a":[1]})", R"({"op":"remove","path":[]})", "null", F{}},
      {"replace with an empty path gives the value", R"({"a":1})", R"({"op":"replace","path":[],"value":[7]})",
       "[7]", F{}},
      {"add with an empty path and no value", R"({})", R"({"op":"add","path":[]})", nullptr, F::invalidPatch},
      {"unknown operation", R"({"a":1})", R"({"op":"move","path":["a"],"value":1})", nullptr, F::invalidPatch},
      {"unknown operation at the root", R"({"a":1})", R"({"op":"copy","path":[]})", nullptr, F::invalidPatch},
      {"replace of a member without a value", R"({"a":1})", R"({"op":"replace","path":["a"]})", nullptr,
       F::invalidPatch},
      {"missing path", R"({"a":1})", R"({"op":"remove"})", nullptr, F::invalidPatch},
      {"path not an array", R"({"a":1})", R"({"op":"remove","path":"a"})", nullptr, F::invalidPatch},
      {"op not a string", R"({"a":1})", R"({"op":1,"path":["a"]})", nullptr, F::invalidPatch},
      {"patch not an object", R"({"a":1})", R"(["remove"])", nullptr, F::invalidPatch},
      {"deeper level through a number member", R"({"a":1})", R"({"op":"replace","path":["a","b"],"value":1})",
       nullptr, F::invalidPath},
      {"key on an array", R"([1])", R"({"op":"replace","path":["a"],"value":1})", nullptr, F::invalidPath},
      {"index on an object", R"({"a":1})", R"({"op":"replace","path":[0],"value":1})", nullptr, F::invalidPath},
      {"component neither number nor string", R"({"a":1})", R"({"op":"replace","path":[true],"value":1})",
       nullptr, F::invalidPath},
      {"missing intermediate member", R"({"a":{}})", R"({"op":"add","path":["b","c"],"value":1})", nullptr,
       F::invalidPath},
      {"nested change copied to the root", R"({"a":{"b":[1,{"c":2}]},"z":0})",
       R"({"op":"replace","path":["a","b",1,"c"],"value":"x"})", R"({"a":{"b":[1,{"c":"x"}]},"z":0})", F{}},
      {"nested index past the end", R"({"a":[1]})", R"({"op":"replace","path":["a",1,"c"],"value":1})", nullptr,
       F::invalidPath},
  };
  for (const auto &c : cases) {
    // A list holding this single patch, even when the patch itself is an array, as in the case of
    // a patch that is not an object.
    ClientValue::Array patches{parsed(c.patch)};
    auto result = applyConversationPatches(patches, parsed(c.target));
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, parsed(c.expected)) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, c.failure) << c.name;
    }
  }
}

// Covers three properties of a list: an empty one returns the state unchanged, patches build on
// each other, and one failure fails the whole list.
TEST(ChatGPTConversationPatches, AListAppliesInOrderAndFailsWhole) {
  ClientValue state = parsed(R"({"items":[]})");
  auto empty = applyConversationPatches({}, state);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, state);

  // The items go from [] to ["a"], then ["a","b"], then ["c","b"]. The second `add` at index 1 is
  // valid only because the first has already made the array one long, so another order would fail.
  ClientValue list = parsed(R"([{"op":"add","path":["items",0],"value":"a"},
      {"op":"add","path":["items",1],"value":"b"},{"op":"replace","path":["items",0],"value":"c"}])");
  auto ordered = applyConversationPatches(*list.asArray(), state);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(*ordered, parsed(R"({"items":["c","b"]})"));

  // The first patch succeeds before the second fails, so the failure comes when the working value
  // has already changed.
  ClientValue failing = parsed(R"([{"op":"add","path":["items",0],"value":"a"},{"op":"remove","path":["gone"]}])");
  auto failed = applyConversationPatches(*failing.asArray(), state);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ChatGPTConversationPatchFailure::invalidPath);
  // The caller's value is its own: the list worked on a copy.
  EXPECT_EQ(state, parsed(R"({"items":[]})"));
}

// Calls the single-operation entry directly, where the caller and not a JSON member decides
// whether a value is present. A held null is stored as null; `std::nullopt` means there is no
// value and is refused.
TEST(ChatGPTConversationPatches, SingleOperationTakesAnOptionalValue) {
  ClientValue::Array path{ClientValue::string("a")};
  auto set = applyConversationPatch("add", path, ClientValue::null(), parsed("{}"));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, parsed(R"({"a":null})"));
  auto missing = applyConversationPatch("add", path, std::nullopt, parsed("{}"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ChatGPTConversationPatchFailure::invalidPatch);
}

TEST(ChatGPTIPCError, TextsAreTheUsersSentences) {
  struct Case {
    ChatGPTIPCError error;
    const char *text;
  };
  using F = ChatGPTIPCFailure;
  // The spaces around "spaced" must survive, as the detail of `requestFailed` is shown untouched.
  const Case cases[] = {
      {{F::connectionFailed, "No such file"}, "ChatGPT desktop connection failed: No such file"},
      {{F::requestFailed, "  spaced  "}, "  spaced  "},
      {{F::socketUnavailable}, "ChatGPT is not running"},
      {{F::connectionClosed}, "ChatGPT desktop disconnected"},
      {{F::invalidFrame}, "ChatGPT desktop returned an invalid IPC frame"},
      {{F::incompatibleResponse}, "This ChatGPT version is not compatible with VESK Nimbo"},
      {{F::ownerUnavailable}, "The selected task is not loaded in ChatGPT"},
      {{F::noApprovalRequest}, "No request is awaiting approval"},
      {{F::unsupportedApprovalRequest}, "This request needs a response in ChatGPT"},
      {{F::timeout}, "ChatGPT desktop did not respond in time"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(userText(c.error), c.text);
  // Equality takes in the detail and not just the kind, so two failed requests with different
  // texts are different errors.
  EXPECT_NE(ChatGPTIPCError(F::requestFailed, "a"), ChatGPTIPCError(F::requestFailed, "b"));
  EXPECT_EQ(ChatGPTIPCError(F::timeout), ChatGPTIPCError(F::timeout));
}

} // namespace
} // namespace vesk::clients

#include "adapters/AdapterTechniqueReplies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/AdapterLimits.h"

namespace {

using namespace vesk;
using adapters::AdapterProcessError;
using adapters::AdapterProcessFailure;
using adapters::AdapterProcessResult;
using adapters::AdapterRPCMessage;
using domain::ClientValue;

// A writer that records each message it is given and refuses those whose
// line the host would refuse, or every one when told to.
struct RecordingWriter {
  std::vector<AdapterRPCMessage> messages;
  std::optional<AdapterProcessError> refuseAll;

  adapters::AdapterMessageWrite write() {
    return [this](const AdapterRPCMessage &message) -> AdapterProcessResult<void> {
      messages.push_back(message);
      if (refuseAll)
        return core::Unexpected(*refuseAll);
      auto line = adapters::encodeAdapterLine(message);
      if (!line)
        return core::Unexpected(AdapterProcessError(AdapterProcessFailure::messageTooLarge));
      return {};
    };
  }
};

TEST(AdapterTechniqueReplies, AResultFillsItsRoomExactlyAndEveryOutcomeIsAnswered) {
  const std::string id = "REQUEST-1";
  const std::size_t room = adapters::techniqueResultRoom(id);
  // A string result of exactly the room: its JSON is the text and two quotes.
  RecordingWriter fits;
  adapters::replyToTechnique(id, ClientValue::string(std::string(room - 2, 'x')), {}, fits.write());
  ASSERT_EQ(fits.messages.size(), 1u);
  EXPECT_TRUE(fits.messages[0].result);
  EXPECT_FALSE(fits.messages[0].traceContext) << "replies carry no trace";

  // One byte more: the write refuses it and the adapter hears why.
  RecordingWriter over;
  adapters::replyToTechnique(id, ClientValue::string(std::string(room - 1, 'x')), {}, over.write());
  ASSERT_EQ(over.messages.size(), 2u);
  ASSERT_TRUE(over.messages[1].error);
  EXPECT_EQ(over.messages[1].error->code, adapters::techniqueFailedCode);
  EXPECT_EQ(over.messages[1].error->message, "The adapter sent a message larger than 1 MiB");

  // A failure is answered with its text, one too large with the fixed one.
  RecordingWriter failed;
  adapters::replyToTechnique(id, std::nullopt, "No such file", failed.write());
  ASSERT_EQ(failed.messages.size(), 1u);
  EXPECT_EQ(failed.messages[0].error->message, "No such file");
  RecordingWriter huge;
  adapters::replyToTechnique(id, std::nullopt, std::string(adapters::AdapterLimits::maximumMessageBytes, 'e'),
                             huge.write());
  ASSERT_EQ(huge.messages.size(), 2u);
  EXPECT_EQ(huge.messages[1].error->message, adapters::techniqueErrorTooLargeMessage);
}

TEST(AdapterTechniqueReplies, AResultTheInputRefusesIsFollowedByItsReasonOnce) {
  RecordingWriter closed;
  closed.refuseAll = AdapterProcessError(AdapterProcessFailure::failed, "The adapter closed its input");
  adapters::replyToTechnique("R", ClientValue::boolean(true), {}, closed.write());
  ASSERT_EQ(closed.messages.size(), 2u) << "the result, then its error; nothing more";
  EXPECT_EQ(closed.messages[1].error->message, "The adapter closed its input");
}

} // namespace

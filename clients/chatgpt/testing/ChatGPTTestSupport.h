#pragma once

// Helpers shared by the ChatGPT channel's tests.

#include <gtest/gtest.h>

#include <string>

#include "clients/chatgpt/ChatGPTIPCMessages.h"

namespace vesk::clients::chatgpt::testing {

inline domain::ClientValue parsed(const std::string &text) {
  auto value = decodeChatGPTIPCBody(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : domain::ClientValue();
}

} // namespace vesk::clients::chatgpt::testing

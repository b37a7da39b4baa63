#include "domain/ClientAction.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientAction, PlaceholderCompiles) { SUCCEED(); }

} // namespace

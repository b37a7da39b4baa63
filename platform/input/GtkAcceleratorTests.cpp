// GNOME's window-manager shortcuts as its settings keep them, read into the
// key the host presses and the modifiers it holds.

#include <gtest/gtest.h>

#include <string>

#include "platform/input/GtkAccelerator.h"

namespace vesk::platform {
namespace {

using namespace acceleratorModifiers;

// Feeds accelerator strings straight to the parser, without settings or a display, and compares
// the outcome with tables of cases. The first test checks the mask and key code, with mixed letter
// case and alternative modifier names that must reach the same bits. The second checks the
// refusals, sentence by sentence.
TEST(GtkAccelerator, GnomesDefaultBindingsAndTheSpellingsGtkTakesReadAsTheirKeys) {
  struct Case {
    const char *text;
    std::uint32_t modifiers;
    std::uint16_t keyCode;
  };
  // Key codes: Left 123, Right 124, Down 125, Up 126, h 4, Delete 117
  // (forward delete), F10 109, Page_Up 116.
  for (const Case &c : {Case{"<Super>Left", super, 123}, Case{"<Super>Right", super, 124},
                        Case{"<Super>Up", super, 126}, Case{"<Super>Down", super, 125}, Case{"<Super>h", super, 4},
                        Case{"<Super>H", super, 4}, Case{"<Alt>F10", alt, 109},
                        Case{"<Primary><Shift>Page_Up", control | shift, 116},
                        Case{"<Ctrl><Mod1>Delete", control | alt, 117}, Case{"<control><SUPER>Up", control | super, 126},
                        Case{"Escape", 0, 53}}) {
    auto parsed = parseGtkAccelerator(c.text);
    // Must be an ASSERT: the checks below dereference the result, which holds no value after a
    // refusal.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keyCode, c.keyCode) << c.text;
  }
}

// The sentences are compared in full, so a new wording in the parser must be matched here.
// "<Super>Left>" shows that brackets count as modifiers only at the front: the stray one stays
// part of the key's name. The run of 257 letters is one byte over the limit.
TEST(GtkAccelerator, WhatNamesNoKeyTheHostCanPressIsRefusedWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  for (const Case &c : {Case{"", "the shortcut is removed"}, Case{"disabled", "the shortcut is removed"},
                        Case{"<Super>", "the shortcut names no key"},
                        Case{"<Super", "the shortcut has a modifier without its closing bracket"},
                        Case{"<Hyper>Up", "the shortcut's modifier <Hyper> has no key the host can press"},
                        Case{"<Super>KP_Up", "the shortcut's key KP_Up is not one the host can press"},
                        Case{"<Super>Left>", "the shortcut's key Left> is not one the host can press"},
                        Case{std::string(maximumAcceleratorBytes + 1, 'a'),
                             "the shortcut is longer than any GTK writes"}}) {
    auto parsed = parseGtkAccelerator(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.reason);
  }
}

} // namespace
} // namespace vesk::platform

#include "platform/Desktop/XkbLayout.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/Desktop/tests/DesktopTestSession.h"
#include "platform/Desktop/tests/Keymaps.h"

namespace platform::desktop {
namespace {

// A keymap as a session names it ("us", "dvorak", "ctrl:swapcaps"), and which of its layouts is active.
struct Layout {
  const char* layout;
  const char* variant = "";
  const char* options = "";
  std::uint32_t active = 0;
};

// Runs `check` on the compiled keymap of each case's `keymap`, the keymap named in the failures.
template <class Case, std::size_t N, class Check>
void forEachKeymap(const Case (&cases)[N], Check check) {
  Keymaps keymaps;
  for (const Case& c : cases) {
    const Layout& l = c.keymap;
    SCOPED_TRACE(std::string(l.layout) + "(" + l.variant + ") " + l.options + " layout " + std::to_string(l.active));
    auto keymap = keymaps.compile(l.layout, l.variant, l.options);
    ASSERT_TRUE(keymap) << "xkbcommon cannot compile the keymap (xkb-data missing?)";
    check(keymap.get(), c);
  }
}

TEST(XkbLayoutTest, FindsTheKeyThatTypesASymbolInTheLayout) {
  // Expected keys from the layouts' printed charts: Dvorak has "v" where US has ".", AZERTY swaps A/Q
  // and Z/W and keeps V; a second layout is searched when the active one lacks the symbol.
  struct Case {
    Layout keymap;
    xkb_keysym_t symbol;
    unsigned key;
  };
  const Case cases[] = {
      {{"us"}, XKB_KEY_v, KEY_V},
      {{"us", "dvorak"}, XKB_KEY_v, KEY_DOT},
      {{"us", "dvorak"}, XKB_KEY_k, KEY_V},  // what a US-position chord would type: Ctrl+K
      {{"us", "dvorak"}, XKB_KEY_Control_L, KEY_LEFTCTRL},
      {{"fr"}, XKB_KEY_v, KEY_V},
      {{"fr"}, XKB_KEY_a, KEY_Q},
      {{"fr"}, XKB_KEY_q, KEY_A},
      {{"fr"}, XKB_KEY_w, KEY_Z},
      {{"fr"}, XKB_KEY_m, KEY_SEMICOLON},
      {{"ru,us"}, XKB_KEY_v, KEY_V},
      {{"us,us", "dvorak,"}, XKB_KEY_v, KEY_DOT},
      {{"us,us", "dvorak,", "", 1}, XKB_KEY_v, KEY_V},
      {{"us", "", "ctrl:swapcaps"}, XKB_KEY_Control_L, KEY_CAPSLOCK},
  };
  forEachKeymap(cases, [](xkb_keymap* keymap, const Case& c) {
    EXPECT_EQ(keyTyping(keymap, c.symbol, c.keymap.active), c.key) << "symbol " << c.symbol;
  });
}

TEST(XkbLayoutTest, ChordKeysFallBackToUsPositionsWithoutTheSymbols) {
  Keymaps keymaps;
  auto russian = keymaps.compile("ru");
  ASSERT_TRUE(russian);
  EXPECT_EQ(keyTyping(russian.get(), XKB_KEY_v), std::nullopt);
  EXPECT_EQ(pasteChordKeys(russian.get()), (PasteChordKeys{KEY_LEFTCTRL, KEY_V, KEY_LEFTSHIFT, KEY_INSERT, KEY_F14}));
  EXPECT_EQ(pasteChordKeys(nullptr), (PasteChordKeys{KEY_LEFTCTRL, KEY_V}));
}

// The key typed to mask a modifier's tap types nothing on any layout: the kernel's unknown key, which
// layouts leave empty; where a keymap gives it a symbol, the lowest key that types nothing.
TEST(XkbLayoutTest, TheSilentKeyTypesNothingInAnyLayoutOrLevel) {
  struct Case {
    Layout keymap;
  };
  const Case cases[] = {{{"us"}}, {{"de"}}, {{"ru,us"}}, {{"us", "dvorak"}}, {{"jp"}}, {{"ara"}}};
  forEachKeymap(cases, [](xkb_keymap* keymap, const Case&) { EXPECT_EQ(silentKey(keymap), KEY_UNKNOWN); });
  EXPECT_EQ(silentKey(nullptr), std::nullopt);

  // Escape, 1 and 2 type something, as does the unknown key, on every level and layout; 3 has a name but
  // nothing on it.
  const char* remapped = R"(xkb_keymap {
    xkb_keycodes { minimum = 8; maximum = 255; <ESC> = 9; <AE01> = 10; <AE02> = 11; <AE03> = 12; <I248> = 248; };
    xkb_types { include "complete" };
    xkb_compat { include "complete" };
    xkb_symbols { key <ESC> { [ Escape ] }; key <AE01> { [ 1, exclam ] }; key <AE02> { [ NoSymbol, at ], [ 2 ] };
                  key <I248> { [ a ] }; };
  };)";
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ASSERT_NE(context, nullptr);
  KeymapPtr keymap(xkb_keymap_new_from_string(context, remapped, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  xkb_context_unref(context);
  ASSERT_TRUE(keymap) << "xkbcommon cannot compile the keymap (xkb-data missing?)";
  EXPECT_EQ(silentKey(keymap.get()), KEY_3);
  EXPECT_EQ(pasteChordKeys(keymap.get()).masking, KEY_3);
}

// The masking key is a key that native clients count while a trigger is held and that types no text:
// F14, the first of the spare launcher keys, on every usual layout; a keymap with only a later one of
// them gets that one, and one with none the silent key.
TEST(XkbLayoutTest, TheMaskingKeyIsASpareLauncherKeyThatInsertsNoText) {
  struct Case {
    Layout keymap;
  };
  const Case cases[] = {{{"us"}}, {{"de"}}, {{"fr"}}, {{"ru,us"}}, {{"us", "dvorak"}}, {{"jp"}}, {{"ara"}}, {{"il"}}};
  forEachKeymap(cases, [](xkb_keymap* keymap, const Case& c) {
    EXPECT_EQ(maskingKey(keymap, c.keymap.active), KEY_F14);
    EXPECT_EQ(pasteChordKeys(keymap, c.keymap.active).masking, KEY_F14);
    // Held with the trigger (Right Alt, which shifts to the third level on some layouts), it still has a
    // symbol and gives no characters.
    xkb_state* state = xkb_state_new(keymap);
    const xkb_keycode_t altGr = KEY_RIGHTALT + 8, masking = KEY_F14 + 8;
    xkb_state_update_key(state, altGr, XKB_KEY_DOWN);
    EXPECT_NE(xkb_state_key_get_one_sym(state, masking), XKB_KEY_NoSymbol);
    EXPECT_EQ(xkb_state_key_get_utf32(state, masking), 0u);
    xkb_state_unref(state);
  });
  EXPECT_EQ(maskingKey(nullptr), std::nullopt);

  struct Spare {
    const char* symbols;
    std::optional<std::uint16_t> key;
  };
  const Spare spares[] = {
      {"key <FK16> { [ XF86Launch7 ] }; key <FK17> { [ XF86Launch8 ] };", KEY_F16},
      {"key <FK14> { [ a ] }; key <FK18> { [ XF86Launch9 ] };", KEY_F18},
      {"key <FK14> { [ a ] };", KEY_UNKNOWN},
  };
  for (const Spare& spare : spares) {
    SCOPED_TRACE(spare.symbols);
    const std::string text = std::string(R"(xkb_keymap {
      xkb_keycodes { minimum = 8; maximum = 255; <FK14> = 192; <FK16> = 194; <FK17> = 195; <FK18> = 196; <I248> = 248; };
      xkb_types { include "complete" };
      xkb_compat { include "complete" };
      xkb_symbols { )") + spare.symbols + " };\n};";
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    ASSERT_NE(context, nullptr);
    KeymapPtr keymap(xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    xkb_context_unref(context);
    ASSERT_TRUE(keymap);
    EXPECT_EQ(maskingKey(keymap.get()), spare.key);
  }
}

// A trigger key is named as the keyboard labels it: Right Alt is AltGr on layouts whose third
// level it shifts to (the German and French keyboards and the US international variant print
// "AltGr" on it), and keeps its name on the US layout; the active layout decides.
TEST(XkbLayoutTest, RightAltIsCalledAltGrWhereTheLayoutShiftsToTheThirdLevelWithIt) {
  struct Case {
    Layout keymap;
    std::uint16_t desktopKey;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{"us"}, 61, std::nullopt},
      {{"de"}, 61, "AltGr"},
      {{"fr"}, 61, "AltGr"},
      {{"us", "altgr-intl"}, 61, "AltGr"},
      {{"gb"}, 61, "AltGr"},
      {{"de"}, 58, std::nullopt},  // Left Alt stays Alt
      {{"de"}, 62, std::nullopt},  // and Right Control Control
      {{"us", "", "lv3:ralt_switch"}, 61, "AltGr"},
      {{"us", "", "lv3:lalt_switch"}, 58, "AltGr"},
      {{"de"}, 12, std::nullopt},  // no trigger key
  };
  forEachKeymap(cases, [](xkb_keymap* keymap, const Case& c) {
    EXPECT_EQ(layoutKeyName(keymap, c.desktopKey, c.keymap.active), c.name) << "key " << c.desktopKey;
  });
  EXPECT_EQ(layoutKeyName(nullptr, 61), std::nullopt);
}

TEST(XkbLayoutTest, TheXServersLayoutNamesTheKey) {
  REQUIRE_X_SESSION();
  testsupport::XvfbSession& session = *desktoptest::session();
  if (session.run({"setxkbmap", "-layout", "de"}) != 0) GTEST_SKIP() << "setxkbmap (x11-xkb-utils) failed or is absent";
  const auto german = currentLayoutKeyName(61);
  session.run({"setxkbmap", "-layout", "us"});
  EXPECT_EQ(german, "AltGr");
  EXPECT_EQ(currentLayoutKeyName(61), std::nullopt);
}

TEST(XkbLayoutTest, CurrentKeymapIsTheXServers) {
  REQUIRE_X_SESSION();
  testsupport::XvfbSession& session = *desktoptest::session();
  if (session.run({"setxkbmap", "-layout", "us", "-variant", "dvorak"}) != 0)
    GTEST_SKIP() << "setxkbmap (x11-xkb-utils) failed or is absent";
  const PasteChordKeys dvorak = currentPasteChordKeys();
  session.run({"setxkbmap", "-layout", "us"});
  EXPECT_EQ(dvorak, (PasteChordKeys{KEY_LEFTCTRL, KEY_DOT, KEY_LEFTSHIFT, KEY_INSERT, KEY_F14}));
  EXPECT_EQ(currentPasteChordKeys(), (PasteChordKeys{KEY_LEFTCTRL, KEY_V, KEY_LEFTSHIFT, KEY_INSERT, KEY_F14}));
}

}  // namespace
}  // namespace platform::desktop

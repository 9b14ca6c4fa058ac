#include "testsupport/FakeInputKeyboard.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "fake-input-client-protocol.h"

namespace testsupport {

struct FakeInputKeyboard::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  org_kde_kwin_fake_input* input = nullptr;
  std::string whyNot;
  std::map<std::uint32_t, std::uint32_t> codes;  // keysym -> kernel key code, US layout

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* self = static_cast<State*>(data);
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0 || version < 4) return;
    self->input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, std::min<std::uint32_t>(version, 4)));
  }
  static void globalRemove(void*, wl_registry*, std::uint32_t) {}

  // Every keysym of the US layout's keys at their first two levels, by the lowest key that has it.
  void learnLayout() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (keymap) {
      for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key)
        for (xkb_level_index_t level = 0; level < 2 && level < xkb_keymap_num_levels_for_key(keymap, key, 0); ++level) {
          const xkb_keysym_t* syms = nullptr;
          const int count = xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms);
          for (int i = 0; i < count; ++i) codes.emplace(syms[i], key - 8);  // xkb's codes are the kernel's + 8
        }
      xkb_keymap_unref(keymap);
    }
    if (context) xkb_context_unref(context);
  }
};

FakeInputKeyboard::FakeInputKeyboard() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.display = wl_display_connect(nullptr);
  if (!s.display) {
    s.whyNot = "cannot connect to the Wayland display";
    return;
  }
  static const wl_registry_listener listener{&State::global, &State::globalRemove};
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &listener, &s);
  wl_display_roundtrip(s.display);
  if (!s.input) {
    s.whyNot = "the compositor offers no fake input of version 4 (org_kde_kwin_fake_input)";
    return;
  }
  org_kde_kwin_fake_input_authenticate(s.input, "Parlet tests", "types the keys of the tests");
  wl_display_roundtrip(s.display);
  s.learnLayout();
  if (s.codes.empty()) s.whyNot = "xkbcommon has no US layout (xkb-data)";
}

FakeInputKeyboard::~FakeInputKeyboard() {
  if (state_->input) org_kde_kwin_fake_input_destroy(state_->input);
  if (state_->registry) wl_registry_destroy(state_->registry);
  if (state_->display) wl_display_disconnect(state_->display);
}

bool FakeInputKeyboard::ready() const { return state_->whyNot.empty(); }
const std::string& FakeInputKeyboard::whyNot() const { return state_->whyNot; }

bool FakeInputKeyboard::keycode(std::uint32_t code, bool down) {
  if (!ready()) return false;
  org_kde_kwin_fake_input_keyboard_key(state_->input, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  // The round trip puts each key behind the one before it in the compositor, as a keyboard would.
  return wl_display_roundtrip(state_->display) >= 0;
}

bool FakeInputKeyboard::key(std::uint32_t keysym, bool down) {
  const auto found = state_->codes.find(keysym);
  return found != state_->codes.end() && keycode(found->second, down);
}

bool FakeInputKeyboard::press(const std::vector<std::uint32_t>& keysyms) {
  bool ok = true;
  for (std::uint32_t keysym : keysyms) ok = key(keysym, true) && ok;
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) ok = key(*it, false) && ok;
  return ok;
}

}  // namespace testsupport

// Key events this process types itself (the paste chord, the masking key), so that the trigger-key
// monitor does not take them for the user's: with Left Ctrl as the trigger key, the chord's Ctrl would
// otherwise start a dictation, and the key typed while the trigger is held would end it as a chord. The
// monitor drops each raw event from a typing (XTEST) device that matches one still expected (those
// announced before it are given up), so one monitor per process sees the typed keys left out, however
// late a busy thread reads them. Main thread only.
#pragma once

#include <vector>

namespace platform::desktop::detail {

struct SyntheticKey {
  unsigned keycode;  // X keycode
  bool press;        // press or release
};

// A monitor starts (true) or stops (false) taking announced events; without one nothing is announced.
void listenForSyntheticKeys(bool listen);
// Announces events about to be typed, in order; each is expected for 5 s.
void expectSyntheticKeys(const std::vector<SyntheticKey>& keys);
// Whether this raw event was announced (it, and those announced before it, are then no longer expected).
bool takeSyntheticKey(unsigned keycode, bool press);

}  // namespace platform::desktop::detail

// Part of every test program of the sanitizer build. ALSA loads its plugins and unloads them again,
// with the libraries they bring; what those keep for the process (allocated at load, or on first
// use) then looks leaked to the leak checker, with no loaded module left to name in a suppression:
// - the a52 and lavrate plugins (libasound2-plugins) bring FFmpeg's libraries, while the device
//   list is made;
// - the pulse plugin and its configuration hook bring PulseAudio's client library, at each open of
//   a device on a sound server (PipeWire's PulseAudio service too).
// Keeping those libraries loaded ends the false reports; a stream or context left open would still
// be reported, being reachable from nothing.
#include <dlfcn.h>

#include <initializer_list>

namespace {

[[gnu::constructor]] void keepSoundPluginLibrariesLoaded() {
  if (!dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD)) return;  // a program without audio
  dlopen("libpulse.so.0", RTLD_LAZY | RTLD_NODELETE);
  for (const char* name : {"libavcodec.so.61", "libavcodec.so.60", "libavcodec.so.59"})
    if (dlopen(name, RTLD_LAZY | RTLD_NODELETE)) return;
}

}  // namespace

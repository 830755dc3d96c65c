// WebAssembly entry points of the engine worker beside the comparison's: a
// file name's extension hint, the answers held as text, and the demo pairs.
// Every result is an opaque handle the caller frees.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <string>

#include "quaverly/comparison/demo.hpp"
#include "quaverly/signal/decode.hpp"
#include "text_handle.hpp"

namespace {

const quaverly::DemoTrack& demo_track(const quaverly::DemoPair* p, int which) {
  return which == 0 ? p->track_a : p->track_b;
}

}  // namespace

extern "C" {

// The extension hint of a file name or address; valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* quaverly_extension_hint(const char* name) {
  static std::string hint;
  hint = quaverly::extension_hint(name == nullptr ? "" : name);
  return hint.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* quaverly_text_error(const Text* t) { return t->error.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* quaverly_text_json(const Text* t) { return t->json.c_str(); }
EMSCRIPTEN_KEEPALIVE void quaverly_text_free(Text* t) { delete t; }

// The demo pair of a preset name ("similar" or "different"); track 0 is A,
// 1 is B.
EMSCRIPTEN_KEEPALIVE quaverly::DemoPair* quaverly_demo_pair(const char* preset) {
  return new quaverly::DemoPair(quaverly::demo_pair(quaverly::demo_preset_from(preset == nullptr ? "" : preset)));
}
EMSCRIPTEN_KEEPALIVE const char* quaverly_demo_name(const quaverly::DemoPair* p, int which) {
  return demo_track(p, which).name.c_str();
}
EMSCRIPTEN_KEEPALIVE const std::uint8_t* quaverly_demo_wav(const quaverly::DemoPair* p, int which) {
  return demo_track(p, which).wav.data();
}
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_demo_wav_size(const quaverly::DemoPair* p, int which) {
  return demo_track(p, which).wav.size();
}
EMSCRIPTEN_KEEPALIVE void quaverly_demo_free(quaverly::DemoPair* p) { delete p; }

}  // extern "C"

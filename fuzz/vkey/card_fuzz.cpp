// Drives the simulated card with what a reader or a host may send: vpcd frames (length-prefixed
// controls and APDUs) and 65-byte HID command reports, all through the real APDU engine.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vkey/core.h"
#include "vkey/vpcd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vkey::engine card(vkey::card_profile{}, vkey::builtin_devprobe_keys());
  card.reset();
  if (size == 0) return 0;
  if (data[0] & 1) {
    vkey::vpcd_frames frames;
    vkey::vpcd_card face;
    face.reset = [] { card.reset(); };
    face.apdu = [](const vkey::bytes& a) { return card.process(a); };
    frames.feed(data + 1, size - 1);
    vkey::bytes msg, reply;
    while (frames.next(msg)) face.handle(msg, reply);
  } else {
    vkey::command_assembler in;
    for (size_t at = 1; at + 65 <= size; at += 65) {
      vkey::report r;
      std::memcpy(r.data(), data + at, 65);
      if (in.feed(r) == vkey::command_assembler::done) {
        vkey::split_reply(card.process(in.message()));
        in.reset();
      }
    }
  }
  return 0;
}

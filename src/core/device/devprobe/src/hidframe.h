// The HID report framing devprobe shares with the FT command library.
#pragma once
#include "keywire/hidframe.h"

namespace devprobe {
using keywire::frame_message;
using keywire::kChunkMax;
using keywire::kReportSize;
using keywire::reply_assembler;
}  // namespace devprobe

// Drives the stamp server's reply reading: any bytes of up to the reply buffer's size, as the
// network delivers them, must parse or be refused without a fault, and a refused reply leaves the
// result as it was.
#include <cstddef>
#include <cstdint>

#include "Task/PostToStampServerTask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  static PostToStampServerTask* task = new PostToStampServerTask();
  xbuffer reply(2048);
  reply.assign(data, static_cast<uint32_t>(size));
  StampServerResponse out{"\x01", "\x01"};
  if (!task->ParseServerResponse(reply, out) && (out.errorCode != "\x01" || out.errorMsg != "\x01")) __builtin_trap();
  return 0;
}

// Service-control requests as the dispatcher reads them from any user's connection, in pieces of
// any size, and answers as a controller reads them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "svc.h"

using namespace winport::svc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] % 24 + 1;  // how the bytes arrive
  ++data, --size;
  RequestReader reader;
  size_t taken = 0;
  RequestReader::State st = RequestReader::incomplete;
  while (taken < size && st == RequestReader::incomplete) {
    size_t n = size - taken < piece ? size - taken : piece;
    std::vector<char> part(data + taken, data + taken + n);
    st = reader.feed(part.data(), part.size());
    taken += n;
  }
  if (st == RequestReader::complete) {
    const Request& r = reader.request();
    if (r.magic != kRequestMagic || r.size > kMaxEventData || reader.data().size() != r.size ||
        sizeof(Request) + r.size != taken)
      std::abort();
  }
  std::vector<char> whole(data, data + size);
  Reply rep;
  if (decode_reply(whole.data(), whole.size(), rep) && size != sizeof rep) std::abort();
  return 0;
}

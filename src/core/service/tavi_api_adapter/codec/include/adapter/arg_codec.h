// The adapter protocol's argument lists and their codec, shared by the proxy library and the
// adapter service. A body is a run of items: a 6-byte header (tag, flag, u32 LE length) and the
// item's bytes. Element 0 of every list is the SAF function's export name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "velora/xbuffer.h"

namespace adapter {

// The 21 item tags.
enum ArgTag : uint8_t {
  kTagName = 0,  // text, element 0 only; flag = elements after it, mod 256
  kTagBool = 1,
  kTagChar = 2,
  kTagUChar = 3,
  kTagShort = 4,
  kTagUShort = 5,
  kTagInt = 6,   // the SAF result rv
  kTagUInt = 7,  // U
  kTagLong = 8,
  kTagULong = 9,  // H and L
  kTagText = 10,
  kTagVoidPtr = 11,
  kTagCStr = 12,
  kTagPUChar = 13,
  kTagPShort = 14,
  kTagPUShort = 15,
  kTagPInt = 16,
  kTagPUInt = 17,
  kTagPLong = 18,
  kTagPULong = 19,
  kTagPtrLength = 20,  // P
};

constexpr size_t kItemHeaderSize = 6;

// "long" and "unsigned long" are 32 bits and must stay kinds of their own (tags 8 and 9).
struct Long32 {
  int32_t value;
};
struct ULong32 {
  uint32_t value;
};

// PTR_LENGTH: a byte buffer shared by every copy of the record. When it holds data the array is
// length + 1 bytes and ends in 0, so the data also reads as a zero-terminated text.
struct PtrLength {
  uint8_t flag = 2;
  int32_t length = 0;
  std::shared_ptr<uint8_t[]> data;
};
// An empty PTR_LENGTH item decodes to this; it keeps its place in the list.
struct NullPtrLength {};

// Pointer kinds (tags 11 and 13 to 19): the encoder writes the value pointed at; a decoded
// element points at storage of its own that lives as long as the element.
template <class T, uint8_t Tag>
struct PointerArg {
  const T* ptr = nullptr;
  std::shared_ptr<const T> hold;
};
using VoidPtrArg = PointerArg<uint32_t, kTagVoidPtr>;  // the 4 bytes pointed at
// Tag 12: a zero-terminated narrow text; null encodes as length 0.
struct CStrArg {
  const char* ptr = nullptr;
  std::shared_ptr<const std::string> hold;
};

// One list element. std::monostate is an empty element: it writes nothing but still counts in
// element 0's flag. A std::string is tag 0 at position 0 and tag 10 elsewhere.
using ArgValue =
    std::variant<std::monostate, std::string, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, Long32,
                 ULong32, VoidPtrArg, CStrArg, PointerArg<uint8_t, kTagPUChar>, PointerArg<int16_t, kTagPShort>,
                 PointerArg<uint16_t, kTagPUShort>, PointerArg<int32_t, kTagPInt>, PointerArg<uint32_t, kTagPUInt>,
                 PointerArg<int32_t, kTagPLong>, PointerArg<uint32_t, kTagPULong>, PtrLength, NullPtrLength>;
using ArgList = std::vector<ArgValue>;

// The stateless codec.
class ArgCodec {
 public:
  // Bytes Serialize would write for `list`.
  static size_t EncodedSize(const ArgList& list);
  // Writes the body of `list` into `out` (its length set back to 0 first, its capacity reused and
  // grown to exactly the size needed). False, with `out` emptied, when the body would not fit the
  // 32-bit length of a frame or the buffer cannot be allocated.
  static bool Serialize(const ArgList& list, xbuffer& out);
  // Replaces `out` with one element per decodable item. The items must tile the body exactly: an
  // item header or length running past the end, a length of 2^31 or more, or a number item shorter
  // than its kind makes the body malformed; then `out` is left empty and the result is false.
  static bool Deserialize(const uint8_t* body, size_t length, ArgList& out);
  // Appends a PTR_LENGTH of flag 2 holding a copy of the bytes; null data or a length of 0 or
  // less appends the empty one (flag 2, length 0, no data).
  static void AppendPtrLength(const void* data, int32_t length, ArgList& list);
  // The data of a PTR_LENGTH element; null for an empty one and for any other kind. Never fails.
  static const uint8_t* GetPtrLengthData(const ArgValue& element);
};

// Length of a PTR_LENGTH element's data (0 for an empty one and for any other kind).
size_t ptr_length_size(const ArgValue& element);
// True for a PTR_LENGTH element, empty or not.
bool is_ptr_length(const ArgValue& element);

}  // namespace adapter

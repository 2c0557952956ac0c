/*
 * Turns argument lists into item bodies and back. item_of maps each variant element to an ItemOut
 * that holds its header fields and where its bytes come from. EncodedSize and Serialize both walk
 * the list through item_of, so the size they compute and the bytes they write agree. Deserialize
 * steps through the body with a Cursor, reads each header and length, and hands the bytes to
 * decode_item, which copies texts, pointees and buffers into storage that the new elements own.
 */
#include "adapter/arg_codec.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace adapter {
namespace {

// Little-endian numbers of 1, 2 or 4 bytes, written and read byte by byte.
template <class T>
void put_le(uint8_t* out, T value) {
  using U = std::make_unsigned_t<T>;
  // Converting to unsigned first makes the right shifts well defined for negative values: int16_t
  // -2 becomes 0xFFFE and is written FE FF.
  U v = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class T>
T get_le(const uint8_t* in) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  // Bytes are ORed in from lowest to highest, so the bytes 01 02 read as uint16_t give 0x0201.
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>(v | (U(in[i]) << (8 * i)));
  return static_cast<T>(v);
}

// One item to write: header fields and where its bytes come from.
struct ItemOut {
  bool present = false;
  uint8_t tag = 0;
  uint8_t flag = 0;
  uint32_t length = 0;
  const uint8_t* bytes = nullptr;  // for texts and buffers
  // Four bytes fit the widest number kind. The item's length, not the size of this array, decides
  // how many of them are written.
  uint8_t number[4] = {};          // for numbers and pointees (bytes == nullptr)
};

template <class T>
ItemOut number_item(uint8_t tag, T v, uint8_t flag = 0) {
  ItemOut it;
  it.present = true;
  it.tag = tag;
  it.flag = flag;
  // The width on the wire comes from T, so the caller's template argument fixes it; bool is passed
  // as uint8_t to give a 1-byte item.
  it.length = sizeof(T);
  put_le(it.number, v);
  return it;
}

ItemOut bytes_item(uint8_t tag, uint8_t flag, const void* data, size_t n) {
  ItemOut it;
  it.present = true;
  it.tag = tag;
  it.flag = flag;
  it.length = static_cast<uint32_t>(n);
  it.bytes = static_cast<const uint8_t*>(data);
  return it;
}

template <class T>
struct is_pointer_arg : std::false_type {};
template <class T, uint8_t Tag>
struct is_pointer_arg<PointerArg<T, Tag>> : std::true_type {
  static constexpr uint8_t tag = Tag;
};

// The item of element `index` in a list of `count` elements.
ItemOut item_of(const ArgValue& v, size_t index, size_t count) {
  return std::visit(
      [&](const auto& x) -> ItemOut {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return ItemOut{};
        } else if constexpr (std::is_same_v<X, std::string>) {
          // The flag counts every element after element 0, empty ones included, mod 256: a list of
          // 300 elements gives 299 & 0xFF = 43.
          return index == 0 ? bytes_item(kTagName, uint8_t((count - 1) & 0xFF), x.data(), x.size())
                            : bytes_item(kTagText, 0, x.data(), x.size());
        } else if constexpr (std::is_same_v<X, bool>) {
          return number_item<uint8_t>(kTagBool, x ? 1 : 0);
        } else if constexpr (std::is_same_v<X, int8_t>) {
          return number_item(kTagChar, x);
        } else if constexpr (std::is_same_v<X, uint8_t>) {
          return number_item(kTagUChar, x);
        } else if constexpr (std::is_same_v<X, int16_t>) {
          return number_item(kTagShort, x);
        } else if constexpr (std::is_same_v<X, uint16_t>) {
          return number_item(kTagUShort, x);
        } else if constexpr (std::is_same_v<X, int32_t>) {
          return number_item(kTagInt, x);
        } else if constexpr (std::is_same_v<X, uint32_t>) {
          return number_item(kTagUInt, x);
        } else if constexpr (std::is_same_v<X, Long32>) {
          return number_item(kTagLong, x.value);
        } else if constexpr (std::is_same_v<X, ULong32>) {
          return number_item(kTagULong, x.value);
        } else if constexpr (std::is_same_v<X, CStrArg>) {
          // The terminating zero is never sent, and a null pointer writes a zero-length item.
          return bytes_item(kTagCStr, 0, x.ptr, x.ptr ? std::strlen(x.ptr) : 0);
        } else if constexpr (std::is_same_v<X, PtrLength>) {
          // A buffer with null data or a length of 0 or less still writes an item, with no bytes
          // but with its own flag.
          size_t n = x.data && x.length > 0 ? size_t(x.length) : 0;
          return bytes_item(kTagPtrLength, x.flag, x.data.get(), n);
        } else if constexpr (std::is_same_v<X, NullPtrLength>) {
          // Written as the empty PTR_LENGTH it was decoded from, so it keeps its place.
          return bytes_item(kTagPtrLength, 2, nullptr, 0);
        } else {
          static_assert(is_pointer_arg<X>::value, "every kind of the list is handled");
          constexpr uint8_t tag = is_pointer_arg<X>::tag;
          using T = std::remove_cv_t<std::remove_reference_t<decltype(*x.ptr)>>;
          // Void-pointer items carry flag 0 and the typed pointer kinds flag 1; a null pointer
          // writes a zero-length item with that same flag.
          const uint8_t flag = tag == kTagVoidPtr ? 0 : 1;
          if (!x.ptr) return bytes_item(tag, flag, nullptr, 0);
          // Only the value pointed at is sent, sized by T: a PointerArg<int16_t, kTagPShort>
          // writes 2 bytes.
          return number_item<T>(tag, *x.ptr, flag);
        }
      },
      v);
}

// Reads the body through a cursor that never passes its end.
class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  bool done() const { return left_ == 0; }
  bool take(size_t n, const uint8_t*& out) {
    // On short input the position is left unchanged and `out` is not touched.
    if (n > left_) return false;
    out = p_;
    p_ += n;
    left_ -= n;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

template <class T>
bool read_number(const uint8_t* bytes, uint32_t n, ArgList& out) {
  // Because an empty number item adds no element, the decoded list can be shorter than the item
  // count. A longer item is read from its first sizeof(T) bytes, and the rest are ignored.
  if (n == 0) return true;  // an empty number item adds nothing
  if (n < sizeof(T)) return false;
  out.emplace_back(get_le<T>(bytes));
  return true;
}

template <class P>
bool read_pointer(const uint8_t* bytes, uint32_t n, ArgList& out) {
  using T = std::remove_cv_t<std::remove_reference_t<decltype(*P{}.ptr)>>;
  P p;
  // Unlike a number item, a zero-length pointer item still adds an element, one whose ptr is null.
  if (n != 0) {
    if (n < sizeof(T)) return false;
    // Copies of the element share this one allocation, so ptr stays valid in every copy.
    auto held = std::make_shared<const T>(get_le<T>(bytes));
    p.ptr = held.get();
    p.hold = std::move(held);
  }
  out.emplace_back(std::move(p));
  return true;
}

bool decode_item(uint8_t tag, uint8_t flag, const uint8_t* bytes, uint32_t n, ArgList& out) {
  switch (tag) {
    case kTagName:
    case kTagText:
      // Empty texts add no element, so an empty name at the front shifts every later element down
      // by one.
      if (n) out.emplace_back(std::string(reinterpret_cast<const char*>(bytes), n));
      return true;
    case kTagBool:
      // Any nonzero first byte reads as true; any bytes after it are ignored.
      if (n) out.emplace_back(bytes[0] != 0);
      return true;
    case kTagChar: return read_number<int8_t>(bytes, n, out);
    case kTagUChar: return read_number<uint8_t>(bytes, n, out);
    case kTagShort: return read_number<int16_t>(bytes, n, out);
    case kTagUShort: return read_number<uint16_t>(bytes, n, out);
    case kTagInt: return read_number<int32_t>(bytes, n, out);
    case kTagUInt: return read_number<uint32_t>(bytes, n, out);
    case kTagLong:
      if (n == 0) return true;
      // Long and unsigned long items need at least 4 bytes, matching the 32-bit Long32 and
      // ULong32.
      if (n < 4) return false;
      out.emplace_back(Long32{get_le<int32_t>(bytes)});
      return true;
    case kTagULong:
      if (n == 0) return true;
      if (n < 4) return false;
      out.emplace_back(ULong32{get_le<uint32_t>(bytes)});
      return true;
    case kTagVoidPtr: return read_pointer<VoidPtrArg>(bytes, n, out);
    case kTagCStr: {
      CStrArg s;
      if (n) {
        auto held = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes), n);
        // A string held this way may contain zero bytes, and a reader using ptr as a C string
        // stops at the first one.
        s.ptr = held->c_str();
        s.hold = std::move(held);
      }
      out.emplace_back(std::move(s));
      return true;
    }
    case kTagPUChar: return read_pointer<PointerArg<uint8_t, kTagPUChar>>(bytes, n, out);
    case kTagPShort: return read_pointer<PointerArg<int16_t, kTagPShort>>(bytes, n, out);
    case kTagPUShort: return read_pointer<PointerArg<uint16_t, kTagPUShort>>(bytes, n, out);
    case kTagPInt: return read_pointer<PointerArg<int32_t, kTagPInt>>(bytes, n, out);
    case kTagPUInt: return read_pointer<PointerArg<uint32_t, kTagPUInt>>(bytes, n, out);
    case kTagPLong: return read_pointer<PointerArg<int32_t, kTagPLong>>(bytes, n, out);
    case kTagPULong: return read_pointer<PointerArg<uint32_t, kTagPULong>>(bytes, n, out);
    case kTagPtrLength: {
      if (n == 0) {
        out.emplace_back(NullPtrLength{});
        return true;
      }
      PtrLength p;
      p.flag = flag;
      p.length = static_cast<int32_t>(n);
      // One extra byte holds the terminating zero, the same layout AppendPtrLength builds.
      p.data.reset(new uint8_t[size_t(n) + 1]);
      std::memcpy(p.data.get(), bytes, n);
      p.data[n] = 0;
      out.emplace_back(std::move(p));
      return true;
    }
    default:
      // The cursor has already moved past the unknown item's bytes, so decoding carries on with
      // the next header.
      return true;  // tags above 20 are skipped by their length
  }
}

}  // namespace

size_t ArgCodec::EncodedSize(const ArgList& list) {
  size_t total = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    ItemOut it = item_of(list[i], i, list.size());
    // Empty elements (monostate) add neither header nor bytes.
    if (it.present) total += kItemHeaderSize + it.length;
  }
  return total;
}

bool ArgCodec::Serialize(const ArgList& list, xbuffer& out) {
  // The length is reset first, so a failed call never leaves an earlier body readable as the
  // current one.
  out.set_length(0);
  size_t total = EncodedSize(list);
  if (total > std::numeric_limits<uint32_t>::max()) return false;
  // The buffer is reallocated only when its capacity is too small; otherwise the storage it
  // already has is reused.
  if (total > out.capacity()) {
    out.alloc(static_cast<uint32_t>(total));
    // A failed allocation shows up as null data.
    if (!out.data()) {
      out.clear();
      return false;
    }
  }
  uint8_t* p = out.data();
  for (size_t i = 0; i < list.size(); ++i) {
    // Recomputing the items with the same index and count as EncodedSize makes the write fill
    // exactly `total` bytes.
    ItemOut it = item_of(list[i], i, list.size());
    if (!it.present) continue;
    p[0] = it.tag;
    p[1] = it.flag;
    put_le<uint32_t>(p + 2, it.length);
    p += kItemHeaderSize;
    // Number items are copied from the ItemOut's own array, which lives until the end of this
    // iteration.
    if (it.length) std::memcpy(p, it.bytes ? it.bytes : it.number, it.length);
    p += it.length;
  }
  out.set_length(static_cast<uint32_t>(total));
  return true;
}

bool ArgCodec::Deserialize(const uint8_t* body, size_t length, ArgList& out) {
  out.clear();
  // A null body is accepted only with length 0, which decodes to an empty list.
  if (!body) return length == 0;
  Cursor c(body, length);
  while (!c.done()) {
    const uint8_t* header = nullptr;
    const uint8_t* bytes = nullptr;
    bool ok = c.take(kItemHeaderSize, header);
    // Byte 0 of the header is the tag, byte 1 the flag, and bytes 2 to 5 the length.
    uint32_t n = ok ? get_le<uint32_t>(header + 2) : 0;
    // Lengths of 2^31 or more are rejected before they are taken, so a PtrLength's int32 length
    // always holds n; 0x80000000 fails here.
    ok = ok && n <= uint32_t(std::numeric_limits<int32_t>::max()) && c.take(n, bytes) &&
         decode_item(header[0], header[1], bytes, n, out);
    if (!ok) {
      // Any failure discards the elements already decoded.
      out.clear();
      return false;
    }
  }
  return true;
}

void ArgCodec::AppendPtrLength(const void* data, int32_t length, ArgList& list) {
  PtrLength p;
  p.flag = 2;
  // With null data or a length of 0 or less, the element keeps length 0 and no data.
  if (data && length > 0) {
    p.length = length;
    p.data.reset(new uint8_t[size_t(length) + 1]);
    std::memcpy(p.data.get(), data, size_t(length));
    p.data[size_t(length)] = 0;
  }
  list.emplace_back(std::move(p));
}

const uint8_t* ArgCodec::GetPtrLengthData(const ArgValue& element) {
  const auto* p = std::get_if<PtrLength>(&element);
  return p && p->length > 0 ? p->data.get() : nullptr;
}

size_t ptr_length_size(const ArgValue& element) {
  const auto* p = std::get_if<PtrLength>(&element);
  // This also checks data, so a PtrLength built by hand with a positive length but no data reports
  // 0.
  return p && p->length > 0 && p->data ? size_t(p->length) : 0;
}

bool is_ptr_length(const ArgValue& element) {
  return std::holds_alternative<PtrLength>(element) || std::holds_alternative<NullPtrLength>(element);
}

}  // namespace adapter

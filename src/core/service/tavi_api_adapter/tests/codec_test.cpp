// The argument codec and the frame: golden vectors, every item kind, and malformed bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/arg_codec.h"
#include "velora/xnetwork.h"

namespace {

using namespace adapter;

// Turns spaced hex text into bytes two digits at a time, skipping one space at a time. The loop
// needs two characters left, so "0B 00" gives {0x0B, 0x00} and a lone trailing digit is dropped.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Serializes into an xbuffer and copies its bytes out. A failed Serialize is reported by the
// expectation, but whatever was written is still returned.
std::vector<uint8_t> encode(const ArgList& list) {
  xbuffer out;
  EXPECT_TRUE(ArgCodec::Serialize(list, out));
  return std::vector<uint8_t>(out.data(), out.data() + out.length());
}

// Decodes a whole body. A failed Deserialize is flagged by the expectation, and the list comes
// back as the codec left it.
ArgList decode(const std::vector<uint8_t>& body) {
  ArgList list;
  EXPECT_TRUE(ArgCodec::Deserialize(body.data(), body.size(), list));
  return list;
}

// Builds a whole frame: protocol_simple's header followed by the body, with the type and the
// body's length written in by write.
std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& body) {
  protocol_simple p;
  std::vector<uint8_t> out(protocol_simple::kHeaderSize + body.size());
  p.write(out.data(), type, body.data(), uint32_t(body.size()));
  return out;
}

// Returns the list AppendPtrLength makes. The golden cases use it to show that a null pointer and
// a length of 0 both encode as flag 2 with length 0.
ArgList with_pointer(const char* bytes, int32_t n) {
  ArgList l;
  ArgCodec::AppendPtrLength(bytes, n, l);
  return l;
}

// One golden case: a description printed on failure, the list to encode and its expected body as
// hex.
struct Golden {
  const char* what;
  ArgList list;
  const char* body;
};

// Each item is a tag byte, a flag byte, a 4-byte little-endian length and then its bytes. A
// monostate in front writes nothing, so those cases show the following item alone. For example,
// 70000 is 0x00011170, so the pointee is written as 70 11 01 00.
TEST(ArgCodec, EncodesTheGoldenVectors) {
  static const uint32_t pointee = 70000, four = 0xA1B2C3D4;
  const Golden cases[] = {
      {"pointers write what they point at, with flag 1", {std::monostate{}, PointerArg<uint32_t, kTagPUInt>{&pointee, {}}},
       "11 01 04 00 00 00 70 11 01 00"},
      {"the untyped pointer has flag 0", {std::monostate{}, VoidPtrArg{&four, {}}}, "0B 00 04 00 00 00 D4 C3 B2 A1"},
      {"a null untyped pointer has length 0", {std::monostate{}, VoidPtrArg{}}, "0B 00 00 00 00 00"},
      {"a request of element 0 alone", {std::string("SAF_GetVersion")},
       "00 00 0E 00 00 00 53 41 46 5F 47 65 74 56 65 72 73 69 6F 6E"},
      {"unsigned int 5 after element 0", {std::string("n"), uint32_t(5)}, "00 01 01 00 00 00 6E 07 00 04 00 00 00 05 00 00 00"},
      {"an empty PTR_LENGTH", with_pointer(nullptr, 7), "14 02 00 00 00 00"},
      {"a PTR_LENGTH of length 0", with_pointer("abc", 0), "14 02 00 00 00 00"},
      {"an empty element counts but writes nothing", {std::string("x"), std::monostate{}, int32_t(-1)},
       "00 02 01 00 00 00 78 06 00 04 00 00 00 FF FF FF FF"},
      {"long and unsigned long stay apart", {std::monostate{}, Long32{-2}, ULong32{0x415FE000}},
       "08 00 04 00 00 00 FE FF FF FF 09 00 04 00 00 00 00 E0 5F 41"},
      {"the small numbers", {std::monostate{}, true, int8_t(-1), uint8_t(2), int16_t(-3), uint16_t(4)},
       "01 00 01 00 00 00 01 02 00 01 00 00 00 FF 03 00 01 00 00 00 02 04 00 02 00 00 00 FD FF "
       "05 00 02 00 00 00 04 00"},
      {"a text after element 0 is tag 10", {std::string("a"), std::string("bc")},
       "00 01 01 00 00 00 61 0A 00 02 00 00 00 62 63"},
  };
  // Whole bodies are compared, so a wrong tag, flag or length byte anywhere fails with the case's
  // description.
  for (const Golden& c : cases) EXPECT_EQ(hex(c.body), encode(c.list)) << c.what;
}

// The 14 text bytes plus the 6-byte item header make the 20-byte body, and the 9-byte header
// brings the frame to 29.
TEST(ArgCodec, GetVersionRequestIsA20ByteBodyIn29ByteFrame) {
  auto body = encode({std::string("SAF_GetVersion")});
  EXPECT_EQ(20u, body.size());
  EXPECT_EQ(29u, frame(102, body).size());
}

// The worked example: SAF_GetPinRetryCount with H = 0x415FE000, and its reply.
TEST(ArgCodec, PinRetryCountExampleEncodesAndDecodesByteForByte) {
  // The request is element 0, the handle as an unsigned long (tag 9), the name as a 13-byte
  // PTR_LENGTH and then three unsigned ints.
  ArgList request{std::string("SAF_GetPinRetryCount"), ULong32{0x415FE000}};
  ArgCodec::AppendPtrLength("SM2_CONTAINER", 13, request);
  request.insert(request.end(), {uint32_t(13), uint32_t(1), uint32_t(0)});
  // After the first three bytes come the type as 2 little-endian bytes (A1 00 is 161) and the body
  // length as 4. The length is 26 for element 0, 10 for the handle, 19 for the name and 30 for the
  // three ints, making 85 (0x55). Element 0's flag 05 counts the five items after it.
  const auto request_frame = hex(
      "68 78 37 A1 00 55 00 00 00 "
      "00 05 14 00 00 00 53 41 46 5F 47 65 74 50 69 6E 52 65 74 72 79 43 6F 75 6E 74 "
      "09 00 04 00 00 00 00 E0 5F 41 "
      "14 02 0D 00 00 00 53 4D 32 5F 43 4F 4E 54 41 49 4E 45 52 "
      "07 00 04 00 00 00 0D 00 00 00 07 00 04 00 00 00 01 00 00 00 07 00 04 00 00 00 00 00 00 00");
  EXPECT_EQ(request_frame, frame(161, encode(request)));

  // Here the type 64 00 is 100 and the length 2E is 46: 26 for the name plus two 10-byte numbers.
  const auto reply_frame = hex(
      "68 78 37 64 00 2E 00 00 00 "
      "00 02 14 00 00 00 53 41 46 5F 47 65 74 50 69 6E 52 65 74 72 79 43 6F 75 6E 74 "
      "07 00 04 00 00 00 0A 00 00 00 06 00 04 00 00 00 00 00 00 00");
  protocol_simple p;
  uint16_t type = 0;
  uint32_t length = 0;
  ASSERT_TRUE(p.parse_header(reply_frame.data(), &type, &length));
  EXPECT_EQ(100, type);
  ASSERT_EQ(46u, length);
  // The body starts after the 9 header bytes. It decodes to the name, the unsigned int 10 (tag 7)
  // and the int 0 (tag 6).
  ArgList reply = decode(std::vector<uint8_t>(reply_frame.begin() + 9, reply_frame.end()));
  ASSERT_EQ(3u, reply.size());
  EXPECT_EQ("SAF_GetPinRetryCount", std::get<std::string>(reply[0]));
  EXPECT_EQ(10u, std::get<uint32_t>(reply[1]));
  EXPECT_EQ(0, std::get<int32_t>(reply[2]));
  // The reply re-encodes to the same bytes (element 0's flag counts the two items after it).
  EXPECT_EQ(reply_frame, frame(100, encode(reply)));
}

// The monostate writes nothing and the null pointer becomes an empty PTR_LENGTH, so only the
// capacity 1024 (00 04 00 00) carries a value.
TEST(ArgCodec, LengthQueryPairTravelsAsEmptyPAndCapacity) {
  ArgList l{std::monostate{}};
  ArgCodec::AppendPtrLength(nullptr, 1024, l);
  l.emplace_back(uint32_t(1024));
  EXPECT_EQ(hex("14 02 00 00 00 00 07 00 04 00 00 00 00 04 00 00"), encode(l));
}

TEST(ArgCodec, DecodedPtrLengthHoldsATerminatedCopy) {
  // The flag 5 is kept as it was read rather than being forced to 2.
  ArgList l = decode(hex("14 05 03 00 00 00 61 62 63"));
  ASSERT_EQ(1u, l.size());
  const auto& p = std::get<PtrLength>(l[0]);
  EXPECT_EQ(5, p.flag);
  EXPECT_EQ(3, p.length);
  EXPECT_EQ(0, std::memcmp(p.data.get(), "abc", 4));  // "abc" and its final 0
  // GetPtrLengthData hands back the very pointer the item holds.
  EXPECT_EQ(p.data.get(), ArgCodec::GetPtrLengthData(l[0]));
}

TEST(ArgCodec, EmptyPtrLengthKeepsItsPlaceAndGivesNoData) {
  // An empty PTR_LENGTH decodes to NullPtrLength instead of being dropped, so the int after it
  // stays at index 1.
  ArgList l = decode(hex("14 02 00 00 00 00 06 00 04 00 00 00 07 00 00 00"));
  ASSERT_EQ(2u, l.size());
  EXPECT_TRUE(std::holds_alternative<NullPtrLength>(l[0]));
  EXPECT_EQ(nullptr, ArgCodec::GetPtrLengthData(l[0]));
  EXPECT_EQ(nullptr, ArgCodec::GetPtrLengthData(l[1]));  // another kind
  EXPECT_EQ(7, std::get<int32_t>(l[1]));
}

TEST(ArgCodec, EmptyTextsAndNumbersDisappear) {
  // tag 0 and tag 10 of length 0, tag 7 of length 0, then one int.
  ArgList l = decode(hex("00 00 00 00 00 00 0A 00 00 00 00 00 07 00 00 00 00 00 06 00 04 00 00 00 01 00 00 00"));
  // Zero-length text and number items are dropped from the list, unlike an empty PTR_LENGTH, so
  // only the int 1 is left.
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ(1, std::get<int32_t>(l[0]));
}

TEST(ArgCodec, TagsAbove20AreSkipped) {
  // Tags 0x15 and 0xFF lie above 20 and are skipped over their stated lengths (2 and 0). Decoding
  // still succeeds, with an empty list.
  EXPECT_TRUE(decode(hex("15 00 02 00 00 00 AA BB FF 01 00 00 00 00")).empty());
  // Tag 0x20 with one byte is skipped, and decoding resumes at the next item.
  ArgList l = decode(hex("20 00 01 00 00 00 AA 07 00 04 00 00 00 09 00 00 00"));
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ(9u, std::get<uint32_t>(l[0]));
}

TEST(ArgCodec, ElementZeroFlagCountsModulo256) {
  ArgList l{std::string("f")};
  // There are 299 items after element 0, but the flag holds only one byte.
  for (int i = 0; i < 299; ++i) l.emplace_back(uint32_t(i));
  auto body = encode(l);
  EXPECT_EQ(43, body[1]);  // 299 mod 256
}

TEST(ArgCodec, LongerNumberItemsAreReadFromTheirFirstBytes) {
  // A tag 7 item of 6 bytes is read from its first four, 01 02 00 00, giving 0x0201. The trailing
  // AA BB are ignored, whereas an item shorter than its kind fails.
  ArgList l = decode(hex("07 00 06 00 00 00 01 02 00 00 AA BB"));
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ(0x0201u, std::get<uint32_t>(l[0]));
}

TEST(ArgCodec, EveryKindRoundTrips) {
  uint32_t four = 0xA1B2C3D4;
  uint8_t uc = 7;
  int16_t s = -9;
  uint16_t us = 9;
  int32_t i = -70000;
  uint32_t ui = 70000;
  // The indices used below: 0 to 10 are the values, 11 the untyped pointer, 12 the text, 13 to 19
  // the typed pointers (18 the long one), 20 the PTR_LENGTH and 21 the null text.
  ArgList in{std::string("All"), true, int8_t(-5), uint8_t(5), int16_t(-6), uint16_t(6), int32_t(-7), uint32_t(7),
             Long32{-8}, ULong32{8}, std::string("text")};
  in.emplace_back(VoidPtrArg{&four, nullptr});
  in.emplace_back(CStrArg{"zstr", nullptr});
  in.emplace_back(PointerArg<uint8_t, kTagPUChar>{&uc, nullptr});
  in.emplace_back(PointerArg<int16_t, kTagPShort>{&s, nullptr});
  in.emplace_back(PointerArg<uint16_t, kTagPUShort>{&us, nullptr});
  in.emplace_back(PointerArg<int32_t, kTagPInt>{&i, nullptr});
  in.emplace_back(PointerArg<uint32_t, kTagPUInt>{&ui, nullptr});
  in.emplace_back(PointerArg<int32_t, kTagPLong>{&i, nullptr});
  in.emplace_back(PointerArg<uint32_t, kTagPULong>{&ui, nullptr});
  ArgCodec::AppendPtrLength("bytes", 5, in);
  in.emplace_back(CStrArg{});  // a null text: length 0, decodes to a null pointer

  auto body = encode(in);
  // EncodedSize must agree byte for byte with what Serialize writes.
  EXPECT_EQ(body.size(), ArgCodec::EncodedSize(in));
  ArgList out = decode(body);
  ASSERT_EQ(in.size(), out.size());
  // Re-encoding the decoded list gives the same bytes, so every kind decodes back to the kind it
  // came from.
  EXPECT_EQ(body, encode(out));
  // Decoded pointer items point at storage holding the pointee read from the body.
  EXPECT_EQ(0xA1B2C3D4u, *std::get<VoidPtrArg>(out[11]).ptr);
  EXPECT_STREQ("zstr", std::get<CStrArg>(out[12]).ptr);
  using LongPointer = PointerArg<int32_t, kTagPLong>;
  EXPECT_EQ(-70000, *std::get<LongPointer>(out[18]).ptr);
  EXPECT_EQ(nullptr, std::get<CStrArg>(out[21]).ptr);
}

TEST(ArgCodec, MalformedBodiesDecodeToNothing) {
  // Each body fails for its own reason: a cut header or payload, a length of 2^31 or more, or a
  // number shorter than its kind.
  const char* cases[] = {
      "07 00 04 00 00",                          // a header running past the end
      "07 00 04 00 00 00 01 02",                 // bytes running past the end
      "14 02 00 00 00 80",                       // a length of 2^31
      "14 02 FF FF FF FF 00",                    // a length of 2^32 - 1
      "07 00 02 00 00 00 01 02",                 // an unsigned int of 2 bytes
      "09 00 03 00 00 00 01 02 03",              // an unsigned long of 3 bytes
      "0B 00 02 00 00 00 01 02",                 // a pointee shorter than 4 bytes
      "06 00 04 00 00 00 01 00 00 00 06 00 04",  // a good item, then a cut one
  };
  for (const char* c : cases) {
    auto body = hex(c);
    // The list starts out non-empty to show that a failed decode clears it rather than keeping
    // earlier or partial items.
    ArgList l{std::string("kept?")};
    EXPECT_FALSE(ArgCodec::Deserialize(body.data(), body.size(), l)) << c;
    EXPECT_TRUE(l.empty()) << c;
  }
  ArgList l;
  // A null body of length 0 counts as an empty body and succeeds. A null pointer with a nonzero
  // length fails.
  EXPECT_TRUE(ArgCodec::Deserialize(nullptr, 0, l));
  EXPECT_FALSE(ArgCodec::Deserialize(nullptr, 4, l));
}

TEST(ProtocolSimple, ParsesOnlyTheMagic) {
  protocol_simple p;
  EXPECT_EQ(9, p.header_size());
  uint16_t type = 7;
  uint32_t length = 9;
  // This differs from a written header only in its third byte, and that alone makes parse_header
  // fail.
  auto bad = hex("68 78 38 64 00 00 00 00 00");
  EXPECT_FALSE(p.parse_header(bad.data(), &type, &length));
  EXPECT_EQ(7, type);  // outputs untouched
  EXPECT_EQ(9u, length);
  // A frame with no body is just the 9-byte header carrying length 0.
  auto good = frame(100, {});
  ASSERT_EQ(9u, good.size());
  EXPECT_TRUE(p.parse_header(good.data(), &type, &length));
  EXPECT_EQ(100, type);
  EXPECT_EQ(0u, length);
}

}  // namespace

// The call table: the wire shape a row gives, and the checks of requests and replies against it.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter/call_table.h"
#include "saf_context.h"

namespace {

using namespace adapter;

const CallRow& row(uint16_t api_type) {
  // A missing row is reported as a test failure by EXPECT_NE.
  const CallRow* r = find_call(api_type);
  EXPECT_NE(nullptr, r);
  return *r;
}

std::string kinds(const std::vector<WireItem>& items) {
  std::string out;
  for (const WireItem& w : items)
    out += w.kind == ItemKind::uint_item ? 'U' : w.kind == ItemKind::ulong_item ? 'L' : 'P';
  return out;
}

TEST(CallTable, RowsGiveTheWireShapes) {
  struct Case {
    uint16_t api_type;
    const char* request;
    const char* reply;
  } cases[] = {
      {100, "P", "L"},           {101, "L", ""},       {102, "", "U"},         {103, "LUPUPUU", "U"},
      {104, "LUPUPUPUU", "U"},   {105, "LU", ""},      {106, "L", "U"},        {107, "LUPU", "PU"},
      {108, "L", "U"},           {109, "LUPU", "PU"},  {110, "LPU", ""},       {111, "LPUPU", ""},
      {112, "LPUUPU", "PU"},     {113, "LPUUPUPU", "PU"}, {114, "L", "P"},     {115, "L", "P"},
      {116, "LP", ""},           {117, "LP", ""},
      // The rows with their own shapes.
      {120, "L", "L"},           {126, "U", "UP"},     {128, "LUPUPU", "L"},   {133, "LPUUPPU", "PU"},
      {140, "LPUPUUU", "L"},     {141, "LPUPU", "PUL"}, {152, "LPUPUUPUPU", "PUUPUPU"},
      {160, "LPUP", "P"},        {161, "LPUUU", "U"},  {163, "LPUPLLPL", "PL"}, {164, "LPULLLL", "P"},
      {165, "LPUPLLLLLP", ""},   {166, "LPLPLPLPL", "PL"}, {171, "PLPLPLPL", "PL"},
      {172, "LPUUPUUPUPUPU", "PU"}, {175, "UPUPLPLPU", ""}, {177, "LPLPUUUPL", "PL"},
      {179, "LPLPLPLPL", "PL"},  {181, "LPUUUPUPU", "PUPU"}, {184, "LUPUPUPUPUPUPUPU", "PUPUPUPUPUPU"},
      {186, "LPL", "PL"},        {187, "LUPLPL", "PL"}, {196, "UPU", ""},
  };
  for (const Case& c : cases) {
    // Both the request and reply shapes are compared, and the failing api_type is streamed with
    // the message.
    EXPECT_EQ(c.request, kinds(request_items(row(c.api_type)))) << c.api_type;
    EXPECT_EQ(c.reply, kinds(reply_items(row(c.api_type)))) << c.api_type;
  }
}

TEST(CallTable, EveryApiTypeButTheFreeOnesHasItsRow) {
  size_t rows = 0;
  // Ids 0 to 299 are scanned, so a row outside the export range would also fail.
  for (uint16_t id = 0; id < 300; ++id) {
    const CallRow* r = find_call(id);
    // Exactly 100 to 196 without 191 to 193 should have rows.
    const bool wanted = id >= 100 && id <= 196 && (id < 191 || id > 193);
    EXPECT_EQ(wanted, r != nullptr) << id;
    if (r) {
      EXPECT_EQ(id != 171, r->serve != Serve::none) << id;  // 171 is sent but not served
    }
    rows += r != nullptr;
  }
  EXPECT_EQ(94u, rows);  // the 97 exports less the three that forward nothing
}

ArgList login_request(uint32_t name_len, uint32_t pin_len) {
  // The request holds the name, an L item, a U item, a 4-byte buffer with name_len, a 4-byte
  // buffer with pin_len, and a final U item.
  ArgList l{std::string("SAF_Login"), ULong32{1}, uint32_t(1)};
  ArgCodec::AppendPtrLength("CONT", 4, l);
  l.emplace_back(name_len);
  ArgCodec::AppendPtrLength("1234", 4, l);
  l.emplace_back(pin_len);
  l.emplace_back(uint32_t(0));
  return l;
}

TEST(CallTable, RequestCheckRefusesLengthsBeyondTheirBuffers) {
  // A declared length may not exceed its buffer's 4 bytes: 4 and 3 and 0 pass, and 5 is refused in
  // either place.
  EXPECT_TRUE(check_request(row(103), login_request(4, 4)));
  EXPECT_TRUE(check_request(row(103), login_request(3, 0)));
  EXPECT_FALSE(check_request(row(103), login_request(5, 4)));
  EXPECT_FALSE(check_request(row(103), login_request(4, 5)));
}

TEST(CallTable, RequestCheckWantsEveryItemWithItsKind) {
  ArgList l = login_request(4, 4);
  // Dropping the last item leaves the row's final U item missing.
  ArgList short_list(l.begin(), l.end() - 1);
  EXPECT_FALSE(check_request(row(103), short_list));
  ArgList wrong_kind = l;
  wrong_kind[1] = uint32_t(1);  // H as a uint
  EXPECT_FALSE(check_request(row(103), wrong_kind));
  ArgList no_name = l;
  // The first item must be the string name; an int32 there is refused.
  no_name[0] = int32_t(0);
  EXPECT_FALSE(check_request(row(103), no_name));
  ArgList extra = l;
  extra.emplace_back(uint32_t(99));  // items beyond the row are ignored
  EXPECT_TRUE(check_request(row(103), extra));
  ArgList empty_buffer{std::string("SAF_VerifyCertificate"), ULong32{1}, NullPtrLength{}, uint32_t(0)};
  // A null buffer with length 0 is accepted as an empty buffer.
  EXPECT_TRUE(check_request(row(110), empty_buffer));
}

TEST(CallTable, RequestCheckWantsAWholeSummaryOfAtMost64Entries) {
  SafListSummary s;
  std::memset(&s, 0, sizeof s);
  auto request = [&](int32_t bytes) {
    ArgList l{std::string("SAF_EnumCertificatesFree"), ULong32{1}};
    // The lambda sends the first `bytes` bytes of s as the only buffer after the L item.
    ArgCodec::AppendPtrLength(&s, bytes, l);
    return l;
  };
  s.count = 64;
  EXPECT_TRUE(check_request(row(116), request(sizeof s)));
  EXPECT_TRUE(check_request(row(116), request(0)));  // an empty list
  // A summary one byte short is refused, even with a valid count.
  EXPECT_FALSE(check_request(row(116), request(sizeof s - 1)));
  s.count = 65;
  // A count of 65 is refused on row 117 as well.
  EXPECT_FALSE(check_request(row(117), request(sizeof s)));
}

TEST(CallTable, RequestCheckMeasuresLengthsBeforeTheirBytesAndInOutBytes) {
  // SAF_Ext_WriteUsrDataFile: the write length comes before the data it counts.
  auto write = [](uint32_t write_len) {
    ArgList l{std::string("SAF_Ext_WriteUsrDataFile"), ULong32{1}};
    ArgCodec::AppendPtrLength("CONT", 4, l);
    l.emplace_back(uint32_t(4));
    ArgCodec::AppendPtrLength("1234", 4, l);
    // The fifth ULong32 is the write length, checked against the DATA buffer that follows it.
    for (uint32_t v : {4u, 1u, 0u, 0u, write_len}) l.emplace_back(ULong32{v});
    ArgCodec::AppendPtrLength("DATA", 4, l);
    return l;
  };
  EXPECT_TRUE(check_request(row(165), write(4)));
  // A length of 5 exceeds DATA's 4 bytes.
  EXPECT_FALSE(check_request(row(165), write(5)));
  // SAF_Ext_SymmEncryptFile: the out-file bytes and their value length.
  auto symm = [](const char* out_file, uint32_t out_len) {
    ArgList l{std::string("SAF_Ext_SymmEncryptFile"), ULong32{1}};
    for (int k = 0; k < 3; ++k) {
      ArgCodec::AppendPtrLength("abc", 3, l);
      l.emplace_back(ULong32{3});
    }
    // A null out_file gives an empty buffer with a 0 length.
    ArgCodec::AppendPtrLength(out_file, out_file ? int32_t(std::strlen(out_file)) : 0, l);
    l.emplace_back(ULong32{out_len});
    return l;
  };
  // "/tmp/out.bin" has 12 characters, so a value length of 12 passes, 13 is refused, and 12 with
  // no bytes is refused.
  EXPECT_TRUE(check_request(row(179), symm("/tmp/out.bin", 12)));
  EXPECT_FALSE(check_request(row(179), symm("/tmp/out.bin", 13)));
  EXPECT_FALSE(check_request(row(179), symm(nullptr, 12)));
}

TEST(CallTable, RequestCheckWantsAWholeDeviceRecord) {
  auto request = [](int32_t bytes) {
    SAF_DEVINFO info{};
    ArgList l{std::string("SAF_GetDeviceInfo"), ULong32{1}};
    ArgCodec::AppendPtrLength("C", 1, l);
    l.emplace_back(uint32_t(1));
    ArgCodec::AppendPtrLength(&info, bytes, l);
    return l;
  };
  // The device record must be absent or exactly 288 bytes; 287 is refused.
  EXPECT_TRUE(check_request(row(160), request(288)));
  EXPECT_TRUE(check_request(row(160), request(0)));  // no record
  EXPECT_FALSE(check_request(row(160), request(287)));
}

// SAF_Ext_Pkcs7_EncodeSignedData with a list block and the entries after the row's 13 items.
ArgList signed_data_request(const SafListBlock& block, int32_t block_bytes, const std::vector<std::string>& entries) {
  // This builds the name plus the row's 13 items, so the list entries start at item 14.
  ArgList l{std::string("SAF_Ext_Pkcs7_EncodeSignedData"), ULong32{1}};
  ArgCodec::AppendPtrLength("C", 1, l);
  l.emplace_back(uint32_t(1));
  l.emplace_back(uint32_t(2));
  ArgCodec::AppendPtrLength("CERT", 4, l);
  l.emplace_back(uint32_t(4));
  l.emplace_back(uint32_t(1));
  ArgCodec::AppendPtrLength(&block, block_bytes, l);
  l.emplace_back(uint32_t(0));
  ArgCodec::AppendPtrLength("data", 4, l);
  l.emplace_back(uint32_t(4));
  l.emplace_back(NullPtrLength{});
  l.emplace_back(uint32_t(0));
  for (const std::string& e : entries) ArgCodec::AppendPtrLength(e.data(), int32_t(e.size()), l);
  return l;
}

TEST(CallTable, RequestCheckFindsEachListEntryAtItsPlace) {
  SafListBlock block{};
  block.count = 4;
  block.len[0] = 3;
  // Entries take their lengths from block.len: entry 0 is 3 bytes and entry 3 is 4 bytes.
  block.len[3] = 4;  // entries 1 and 2 are null or empty: their items are empty and keep the places
  const std::vector<std::string> entries = {"AAA", "", "", "DDDD"};
  ArgList request = signed_data_request(block, sizeof block, entries);
  // The list has 14 items for the row plus one item per entry, 4 in all.
  ASSERT_EQ(14u + 4u, request.size());
  EXPECT_TRUE(check_request(row(172), request));
  EXPECT_EQ(4u, ptr_length_size(request[14 + 3]));  // entry 3 is item 14 + 3
  // A zeroed block has count 0, so no entries are needed.
  EXPECT_TRUE(check_request(row(173), signed_data_request(SafListBlock{}, sizeof block, {})));
  EXPECT_TRUE(check_request(row(172), signed_data_request(block, 0, {})));  // no block: no list

  struct Case {
    const char* what;
    uint32_t count;
    int32_t block_bytes;
    std::vector<std::string> entries;
  } refused[] = {
      {"an entry longer than its item", 4, int32_t(sizeof block), {"AAA", "", "", "DDD"}},
      {"an entry without its item", 4, int32_t(sizeof block), {"AAA", "", ""}},
      {"a short block", 4, int32_t(sizeof block) - 1, entries},
      {"more than 64 entries", 65, int32_t(sizeof block), entries},
  };
  for (const Case& c : refused) {
    SafListBlock b = block;
    // Each case copies the block and sets its count, so only one thing differs from the accepted
    // request.
    b.count = c.count;
    EXPECT_FALSE(check_request(row(172), signed_data_request(b, c.block_bytes, c.entries))) << c.what;
  }
}

TEST(CallTable, ReplyCheckWantsTheItemsAndAnIntResult) {
  // The row's buffer and U length come first, then the int32 result.
  ArgList reply{std::string("SAF_GetRootCaCertificate"), NullPtrLength{}, uint32_t(10), int32_t(0)};
  EXPECT_TRUE(check_reply(row(107), reply));
  ArgList no_rv(reply.begin(), reply.end() - 1);
  EXPECT_FALSE(check_reply(row(107), no_rv));
  ArgList ulong_length = reply;
  ulong_length[2] = ULong32{10};
  // The length must be a uint, not a ULong32.
  EXPECT_FALSE(check_reply(row(107), ulong_length));
  ArgList uint_rv = reply;
  uint_rv[3] = uint32_t(0);
  // The result must be an int32; a uint32 is refused.
  EXPECT_FALSE(check_reply(row(107), uint_rv));
  // A list reply needs the whole 772-byte summary.
  ArgList list_reply{std::string("SAF_EnumCertificates"), NullPtrLength{}, int32_t(0)};
  // A null buffer is refused where the list summary is expected.
  EXPECT_FALSE(check_reply(row(114), list_reply));
  SafListSummary s{};
  list_reply[1] = PtrLength{};
  ArgList whole{std::string("SAF_EnumCertificates")};
  ArgCodec::AppendPtrLength(&s, sizeof s, whole);
  whole.emplace_back(int32_t(0));
  // The summary is sent whole from a zeroed SafListSummary, followed by the int32 result.
  EXPECT_TRUE(check_reply(row(114), whole));
}

}  // namespace

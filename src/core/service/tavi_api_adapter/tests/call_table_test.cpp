// The call table: the wire shape a row gives, and the checks of requests and replies against it.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter/call_table.h"
#include "saf_context.h"

namespace {

using namespace adapter;

const CallRow& row(uint16_t api_type) {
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.request, kinds(request_items(row(c.api_type)))) << c.api_type;
    EXPECT_EQ(c.reply, kinds(reply_items(row(c.api_type)))) << c.api_type;
  }
  EXPECT_EQ(nullptr, find_call(118));  // not served yet
  EXPECT_EQ(nullptr, find_call(0));
}

ArgList login_request(uint32_t name_len, uint32_t pin_len) {
  ArgList l{std::string("SAF_Login"), ULong32{1}, uint32_t(1)};
  ArgCodec::AppendPtrLength("CONT", 4, l);
  l.emplace_back(name_len);
  ArgCodec::AppendPtrLength("1234", 4, l);
  l.emplace_back(pin_len);
  l.emplace_back(uint32_t(0));
  return l;
}

TEST(CallTable, RequestCheckRefusesLengthsBeyondTheirBuffers) {
  EXPECT_TRUE(check_request(row(103), login_request(4, 4)));
  EXPECT_TRUE(check_request(row(103), login_request(3, 0)));
  EXPECT_FALSE(check_request(row(103), login_request(5, 4)));
  EXPECT_FALSE(check_request(row(103), login_request(4, 5)));
}

TEST(CallTable, RequestCheckWantsEveryItemWithItsKind) {
  ArgList l = login_request(4, 4);
  ArgList short_list(l.begin(), l.end() - 1);
  EXPECT_FALSE(check_request(row(103), short_list));
  ArgList wrong_kind = l;
  wrong_kind[1] = uint32_t(1);  // H as a uint
  EXPECT_FALSE(check_request(row(103), wrong_kind));
  ArgList no_name = l;
  no_name[0] = int32_t(0);
  EXPECT_FALSE(check_request(row(103), no_name));
  ArgList extra = l;
  extra.emplace_back(uint32_t(99));  // items beyond the row are ignored
  EXPECT_TRUE(check_request(row(103), extra));
  ArgList empty_buffer{std::string("SAF_VerifyCertificate"), ULong32{1}, NullPtrLength{}, uint32_t(0)};
  EXPECT_TRUE(check_request(row(110), empty_buffer));
}

TEST(CallTable, RequestCheckWantsAWholeSummaryOfAtMost64Entries) {
  SafListSummary s;
  std::memset(&s, 0, sizeof s);
  auto request = [&](int32_t bytes) {
    ArgList l{std::string("SAF_EnumCertificatesFree"), ULong32{1}};
    ArgCodec::AppendPtrLength(&s, bytes, l);
    return l;
  };
  s.count = 64;
  EXPECT_TRUE(check_request(row(116), request(sizeof s)));
  EXPECT_TRUE(check_request(row(116), request(0)));  // an empty list
  EXPECT_FALSE(check_request(row(116), request(sizeof s - 1)));
  s.count = 65;
  EXPECT_FALSE(check_request(row(117), request(sizeof s)));
}

TEST(CallTable, ReplyCheckWantsTheItemsAndAnIntResult) {
  ArgList reply{std::string("SAF_GetRootCaCertificate"), NullPtrLength{}, uint32_t(10), int32_t(0)};
  EXPECT_TRUE(check_reply(row(107), reply));
  ArgList no_rv(reply.begin(), reply.end() - 1);
  EXPECT_FALSE(check_reply(row(107), no_rv));
  ArgList ulong_length = reply;
  ulong_length[2] = ULong32{10};
  EXPECT_FALSE(check_reply(row(107), ulong_length));
  ArgList uint_rv = reply;
  uint_rv[3] = uint32_t(0);
  EXPECT_FALSE(check_reply(row(107), uint_rv));
  // A list reply needs the whole 772-byte summary.
  ArgList list_reply{std::string("SAF_EnumCertificates"), NullPtrLength{}, int32_t(0)};
  EXPECT_FALSE(check_reply(row(114), list_reply));
  SafListSummary s{};
  list_reply[1] = PtrLength{};
  ArgList whole{std::string("SAF_EnumCertificates")};
  ArgCodec::AppendPtrLength(&s, sizeof s, whole);
  whole.emplace_back(int32_t(0));
  EXPECT_TRUE(check_reply(row(114), whole));
}

}  // namespace

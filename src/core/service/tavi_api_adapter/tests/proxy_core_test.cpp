// The proxy's engine without a connection: requests built from C arguments, replies read back
// into them (the output rule, clamping, refused replies), and the application context mirror.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_context.h"
#include "forward.h"

namespace {

using namespace adapter;
using proxy::ContextMirror;
using proxy::Slot;

// Looks up a call row by its API type. Every type used in these tests must have a row.
const CallRow& row(uint16_t api_type) { return *find_call(api_type); }

// Builds a reply in the shape the engine reads: the function name as element 0, followed by the
// given items.
ArgList reply_of(const char* name, std::initializer_list<ArgValue> items) {
  ArgList l{std::string(name)};
  l.insert(l.end(), items);
  return l;
}

// Makes a PTR_LENGTH item holding b's bytes by taking the single item of a fresh list.
ArgValue bytes(const std::string& b) {
  ArgList l;
  ArgCodec::AppendPtrLength(b.data(), int32_t(b.size()), l);
  return l[0];
}

// SAF_GetRootCaCertificate through the engine: the request it sends and what the reply leaves.
struct CertCall {
  // Filled with 0xEE, so any byte the reply did not write still reads 0xEE.
  std::vector<uint8_t> buffer;
  // The caller's length: it is offered as the capacity and then overwritten with the reported
  // length.
  uint32_t length;
  uint8_t* out;
  uint32_t* len;
  std::array<Slot, 4> args;
  // When with_buffer or with_length is false, a null pointer takes that place. args packs a null
  // handle, the uint 2, the buffer and the length pointer.
  CertCall(size_t buffer_size, uint32_t offered, bool with_buffer = true, bool with_length = true)
      : buffer(buffer_size, 0xEE), length(offered) {
    out = with_buffer ? buffer.data() : nullptr;
    len = with_length ? &length : nullptr;
    args = proxy::pack(SAF_HANDLE(nullptr), uint32_t(2), out, len);
  }
  // Values are read from the arguments first. The request is then built with remote standing in
  // for the local handle.
  ArgList request(uint32_t remote = 0x415FE000) {
    return proxy::build_request(row(107), args.data(), proxy::read_values(row(107), args.data()), remote);
  }
  // Reads the values again, as at request time, and applies the reply to the caller's pointers,
  // returning the call's result.
  SAF_UINT apply(const ArgList& reply) {
    return proxy::apply_reply(row(107), args.data(), proxy::read_values(row(107), args.data()), reply);
  }
};

// The null local handle goes out as the remote handle, the buffer as a PTR_LENGTH over its 8
// bytes, and the offered length as a uint.
TEST(ProxyEngine, RequestCarriesTheRemoteHandleAndTheOutputPair) {
  CertCall c(8, 8);
  std::memcpy(c.buffer.data(), "ABCDEFGH", 8);
  ArgList req = c.request();
  ASSERT_EQ(5u, req.size());
  EXPECT_EQ("SAF_GetRootCaCertificate", std::get<std::string>(req[0]));
  EXPECT_EQ(0x415FE000u, std::get<ULong32>(req[1]).value);
  EXPECT_EQ(2u, std::get<uint32_t>(req[2]));
  EXPECT_EQ(8, std::get<PtrLength>(req[3]).length);  // the caller's buffer over its capacity
  EXPECT_EQ(8u, std::get<uint32_t>(req[4]));

  // A null buffer with 1024 offered is sent as an empty PTR_LENGTH followed by the capacity 1024.
  CertCall query(0, 1024, false);
  ArgList q = query.request();
  EXPECT_EQ(nullptr, ArgCodec::GetPtrLengthData(q[3]));  // a length query
  EXPECT_EQ(1024u, std::get<uint32_t>(q[4]));
}

// The reply is the name, p, n and rv. The length pointer receives n whenever it is set, even when
// rv is an error. The buffer receives at most the offered length and at most the bytes p holds,
// and nothing when n is 0 or the length pointer is null.
TEST(ProxyEngine, OutputRule) {
  struct Case {
    const char* what;
    size_t buffer;
    uint32_t offered;
    bool with_buffer, with_length;
    ArgValue p;
    uint32_t n;
    int32_t rv;
    SAF_UINT result;
    uint32_t length_after;
    std::string copied;  // the buffer's first bytes after the call
  } cases[] = {
      {"length query", 4, 100, false, true, NullPtrLength{}, 700, 0, 0, 700, "\xEE\xEE\xEE\xEE"},
      {"enough room", 6, 6, true, true, bytes("certif"), 6, 0, 0, 6, "certif"},
      {"an error still reports the length", 2, 2, true, true, NullPtrLength{}, 6, 0x02000200, 0x02000200, 6,
       "\xEE\xEE"},
      {"a reply longer than offered is clamped", 4, 4, true, true, bytes("ABCDEFGH"), 8, 0, 0, 8, "ABCD\xEE"},
      {"a length beyond the bytes copies the bytes", 8, 8, true, true, bytes("ABC"), 8, 0, 0, 8, "ABC\xEE"},
      {"no length pointer: nothing stored", 4, 4, true, false, bytes("ABCD"), 4, 0, 0, 4, "\xEE\xEE\xEE\xEE"},
      {"length 0 copies nothing", 4, 4, true, true, bytes("ABCD"), 0, 0, 0, 0, "\xEE\xEE\xEE\xEE"},
  };
  // Each buffer is one byte longer than the case's size, so an overrun would show in the last
  // compared byte. For example, in "ABCD\xEE" only 4 of the 8 bytes fit.
  for (const Case& c : cases) {
    CertCall call(c.buffer + 1, c.offered, c.with_buffer, c.with_length);
    SAF_UINT rv = call.apply(reply_of("SAF_GetRootCaCertificate", {c.p, c.n, c.rv}));
    EXPECT_EQ(c.result, rv) << c.what;
    EXPECT_EQ(c.length_after, call.length) << c.what;
    EXPECT_EQ(c.copied, std::string(call.buffer.begin(), call.buffer.begin() + c.copied.size())) << c.what;
  }
}

// A usable reply is a text element 0, then a PTR_LENGTH, a uint32 and an int32 rv, in that order.
// Any other shape returns SAF_PROXY_FAILURE and leaves both the length and the buffer as they
// were.
TEST(ProxyEngine, UnreadableRepliesWriteNothing) {
  const ArgList bad[] = {
      reply_of("SAF_GetRootCaCertificate", {}),                                         // element 0 alone
      reply_of("SAF_GetRootCaCertificate", {bytes("AB"), uint32_t(2)}),                 // no rv
      reply_of("SAF_GetRootCaCertificate", {bytes("AB"), ULong32{2}, int32_t(0)}),      // L where U is read
      reply_of("SAF_GetRootCaCertificate", {uint32_t(2), bytes("AB"), int32_t(0)}),     // out of order
      {int32_t(0), bytes("AB"), uint32_t(2), int32_t(0)},                               // element 0 not a text
  };
  for (const ArgList& reply : bad) {
    CertCall call(4, 4);
    EXPECT_EQ(SAF_PROXY_FAILURE, call.apply(reply));
    EXPECT_EQ(4u, call.length);
    EXPECT_EQ(0xEE, call.buffer[0]);
  }
}

TEST(ProxyEngine, ValuesAndHandlesGoBackOnlyThroughSetPointers) {
  // SAF_Login: the remaining count is sent (read once) and stored back.
  uint32_t remain = 3;
  // Row 103's last argument is a pointer whose value is read once into values and sent as the
  // final uint. The reply's uint 2 then goes back through it, and the reply's rv is returned.
  auto args = proxy::pack(SAF_HANDLE(nullptr), uint32_t(1), (const uint8_t*)"C", uint32_t(1),
                          (const uint8_t*)"PIN", uint32_t(3), &remain);
  auto values = proxy::read_values(row(103), args.data());
  ArgList req = proxy::build_request(row(103), args.data(), values, 0);
  EXPECT_EQ(3u, std::get<uint32_t>(req.back()));
  EXPECT_EQ(0x02000401u, proxy::apply_reply(row(103), args.data(), values,
                                            reply_of("SAF_Login", {uint32_t(2), int32_t(0x02000401)})));
  EXPECT_EQ(2u, remain);
  // SAF_GetVersion with a null pointer: nothing is written and the result comes back.
  auto none = proxy::pack((uint32_t*)nullptr);
  EXPECT_EQ(0u, proxy::apply_reply(row(102), none.data(), proxy::read_values(row(102), none.data()),
                                   reply_of("SAF_GetVersion", {uint32_t(7), int32_t(0)})));
}

// The handle codes of the object functions.
TEST(ProxyEngine, HandlesTravelAsTheirLow32BitsAndComeBackZeroExtended) {
  const CallRow& create = row(120);
  // The low 32 bits of 0x1234500000077 are 0x00000077, so the request carries 0x77 as an unsigned
  // long.
  SAF_HANDLE obj = reinterpret_cast<SAF_HANDLE>(uintptr_t(0x1234500000077));
  auto args = proxy::pack(&obj);
  auto values = proxy::read_values(create, args.data());
  ASSERT_TRUE(proxy::arguments_usable(create, args.data(), values));
  ArgList req = proxy::build_request(create, args.data(), values, 0);
  ASSERT_EQ(2u, req.size());
  EXPECT_EQ(0x77u, std::get<ULong32>(req[1]).value);
  // The reply's handle 0x80000002 is stored zero-extended, so the pointer's value is exactly
  // 0x80000002.
  EXPECT_EQ(0u, proxy::apply_reply(create, args.data(), values,
                                   reply_of("SAF_Base64_CreateBase64Obj", {ULong32{0x80000002}, int32_t(0)})));
  EXPECT_EQ(uintptr_t(0x80000002), reinterpret_cast<uintptr_t>(obj));
  // A null handle pointer of a creating function fails before anything is sent.
  auto none = proxy::pack((SAF_HANDLE*)nullptr);
  EXPECT_FALSE(proxy::arguments_usable(create, none.data(), proxy::read_values(create, none.data())));

  // Row 142 takes an input handle and returns a new one through its last pointer. The request
  // holds only the name, the handle, the bytes and their length.
  const CallRow& import = row(142);
  SAF_HANDLE key = nullptr;
  auto import_args = proxy::pack(SAF_HANDLE(uintptr_t(0x30001)), (const uint8_t*)"k", uint32_t(1), &key);
  auto import_values = proxy::read_values(import, import_args.data());
  ArgList import_req = proxy::build_request(import, import_args.data(), import_values, 0);
  ASSERT_EQ(4u, import_req.size());  // the out handle is not sent
  EXPECT_EQ(0x30001u, std::get<ULong32>(import_req[1]).value);
  EXPECT_EQ(0u, proxy::apply_reply(import, import_args.data(), import_values,
                                   reply_of("SAF_ImportEncedKey", {ULong32{0x40005}, int32_t(0)})));
  EXPECT_EQ(uintptr_t(0x40005), reinterpret_cast<uintptr_t>(key));
  // With a null out pointer the call is still usable, and the returned handle is simply not
  // stored.
  auto no_out = proxy::pack(SAF_HANDLE(nullptr), (const uint8_t*)"k", uint32_t(1), (SAF_HANDLE*)nullptr);
  auto no_out_values = proxy::read_values(import, no_out.data());
  EXPECT_TRUE(proxy::arguments_usable(import, no_out.data(), no_out_values));
  EXPECT_EQ(0u, proxy::apply_reply(import, no_out.data(), no_out_values,
                                   reply_of("SAF_ImportEncedKey", {ULong32{0x40005}, int32_t(0)})));
}

// Replies that lack an item the row reads, or carry one of another kind, write nothing.
TEST(ProxyEngine, RepliesOfTheSpecialShapesAreReadWhole) {
  // Every length starts at 9, so any value the engine writes stands out.
  uint32_t cert_len = 9, digest = 9, data_len = 9, sig_len = 9;
  // Row 152 reads, in order: a PTR_LENGTH and a uint for the certificate, a uint for the digest
  // algorithm, PTR_LENGTH and uint pairs for the data and the signature, and then rv.
  auto decode = proxy::pack(SAF_HANDLE(nullptr), (const uint8_t*)"D", uint32_t(1), (uint8_t*)nullptr, &cert_len,
                            &digest, (uint8_t*)nullptr, &data_len, (uint8_t*)nullptr, &sig_len);
  auto decode_values = proxy::read_values(row(152), decode.data());
  const ArgValue none = NullPtrLength{};
  // The digest algorithm left out.
  EXPECT_EQ(SAF_PROXY_FAILURE,
            proxy::apply_reply(row(152), decode.data(), decode_values,
                               reply_of("x", {none, uint32_t(1), none, uint32_t(2), none, uint32_t(3), int32_t(0)})));
  EXPECT_TRUE(cert_len == 9 && digest == 9 && data_len == 9 && sig_len == 9);
  EXPECT_EQ(0u, proxy::apply_reply(row(152), decode.data(), decode_values,
                                   reply_of("x", {none, uint32_t(1), uint32_t(0), none, uint32_t(2), none, uint32_t(3),
                                                  int32_t(0)})));
  // Each length comes from the uint after its PTR_LENGTH: 1 and 3 here.
  EXPECT_EQ(1u, cert_len);
  EXPECT_EQ(9u, digest);  // a digest algorithm of 0 is not stored
  EXPECT_EQ(3u, sig_len);

  // SAF_GenRandom: the count comes before the bytes.
  std::vector<uint8_t> rand(4, 0xEE);
  // Row 126 expects its count before the bytes. A reply with the bytes first is refused, and rand
  // stays 0xEE.
  auto random = proxy::pack(uint32_t(4), rand.data());
  auto random_values = proxy::read_values(row(126), random.data());
  EXPECT_EQ(SAF_PROXY_FAILURE, proxy::apply_reply(row(126), random.data(), random_values,
                                                  reply_of("x", {bytes("RRRR"), uint32_t(4), int32_t(0)})));
  EXPECT_EQ(0xEE, rand[0]);

  // SAF_GenerateKeyWithEPK without its key handle, and a file function whose length is a uint.
  SAF_HANDLE key = nullptr;
  uint32_t key_len = 4;
  std::vector<uint8_t> sym(4, 0xEE);
  // Row 141 also expects a key handle, so a reply of only bytes, length and rv changes neither
  // key_len nor key.
  auto generate = proxy::pack(SAF_HANDLE(nullptr), (const uint8_t*)"P", uint32_t(1), sym.data(), &key_len, &key);
  EXPECT_EQ(SAF_PROXY_FAILURE,
            proxy::apply_reply(row(141), generate.data(), proxy::read_values(row(141), generate.data()),
                               reply_of("x", {bytes("KEY"), uint32_t(3), int32_t(0)})));
  EXPECT_EQ(4u, key_len);
  EXPECT_EQ(nullptr, key);
  std::vector<uint8_t> name(4, 0xEE);
  // Row 179 refuses the same reply shape that row 107 accepts, and its name buffer is not written.
  auto file = proxy::pack(uint32_t(1), (const uint8_t*)nullptr, uint32_t(0), (const uint8_t*)nullptr, uint32_t(0),
                          (const uint8_t*)"in", uint32_t(2), name.data(), uint32_t(4));
  EXPECT_EQ(SAF_PROXY_FAILURE, proxy::apply_reply(row(179), file.data(), proxy::read_values(row(179), file.data()),
                                                  reply_of("x", {bytes("OUT!"), uint32_t(4), int32_t(0)})));
  EXPECT_EQ(0xEE, name[0]);
}

TEST(ProxyEngine, ListsLargerThanABlobListAreRefusedBeforeSending) {
  BLOB_LIST list;
  std::memset(&list, 0, sizeof list);
  uint32_t len = 0;
  // Row 172 takes a BLOB_LIST, and arguments_usable checks its count and each entry before
  // anything is sent.
  auto args = proxy::pack(SAF_HANDLE(nullptr), (const uint8_t*)"C", uint32_t(1), uint32_t(2), (const uint8_t*)"X",
                          uint32_t(1), uint32_t(1), &list, uint32_t(0), (const uint8_t*)"d", uint32_t(1),
                          (uint8_t*)nullptr, &len);
  auto usable = [&] { return proxy::arguments_usable(row(172), args.data(), proxy::read_values(row(172), args.data())); };
  // 64 entries are accepted and 65 are refused.
  list.count = 64;
  EXPECT_TRUE(usable());
  list.count = 65;
  EXPECT_FALSE(usable());
  list.count = 1;
  // An entry with bytes behind it and a length of 0x80000000 is refused. With a null pointer, the
  // same length is accepted.
  list.ptr[0] = reinterpret_cast<uint8_t*>(&len);
  list.len[0] = 0x80000000u;
  EXPECT_FALSE(usable());
  list.ptr[0] = nullptr;  // no bytes behind it: sent as an empty entry
  EXPECT_TRUE(usable());
}

TEST(ProxyEngine, LengthsTooLargeForABufferAreRefusedBeforeSending) {
  // An input length of 0x80000000 for row 110 is refused before sending, while a length of 1
  // passes.
  auto args = proxy::pack(SAF_HANDLE(nullptr), (const uint8_t*)"x", uint32_t(0x80000000u));
  EXPECT_FALSE(proxy::arguments_usable(row(110), args.data(), proxy::read_values(row(110), args.data())));
  auto small = proxy::pack(SAF_HANDLE(nullptr), (const uint8_t*)"x", uint32_t(1));
  EXPECT_TRUE(proxy::arguments_usable(row(110), small.data(), proxy::read_values(row(110), small.data())));
}

// --- The application context mirror ---

SafAppContextSnapshot snapshot(uint32_t n1, uint32_t n2, uint32_t count) {
  // The first count entries announce certificates of 4 bytes and names of 6, matching the "Cddd"
  // and "NAME_d" items that initialize_reply adds. Key usage alternates between 1 and 2.
  SafAppContextSnapshot s;
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.header, "TAVI-SAF-CTX", 12);
  s.A = 0x01000001;
  s.N1 = n1;
  s.N2 = n2;
  s.certCount = count;
  for (uint32_t k = 0; k < 64; ++k) {
    s.certificateLen[k] = k < count ? 4 : 0;
    s.containerNameLen[k] = k < count ? 6 : 0;
    s.keyUsage[k] = 1 + k % 2;
    s.auxValue[k] = 40;
  }
  return s;
}

// Items run: name, remote handle, rv, snapshot bytes, the texts, then a certificate and a name for
// each entry. The texts therefore start at index 4.
ArgList initialize_reply(const SafAppContextSnapshot& s, size_t texts, size_t entries, uint32_t handle = 0x41000000) {
  ArgList l{std::string("SAF_Initialize"), ULong32{handle}, int32_t(0)};
  ArgCodec::AppendPtrLength(&s, sizeof s, l);
  for (size_t i = 0; i < texts; ++i) l.push_back(bytes("text" + std::to_string(i)));
  for (size_t k = 0; k < entries; ++k) {
    l.push_back(bytes("C" + std::string(3, char('0' + k % 10))));
    l.push_back(bytes("NAME_" + std::string(1, char('0' + k % 10))));
  }
  return l;
}

class Mirror : public ::testing::Test {
 protected:
  // release runs after each test, so no block carries over into the next one.
  void TearDown() override { mirror.release(); }
  ContextMirror mirror;
};

TEST_F(Mirror, InitializeFillsTheBlockAndHandsOutItsAddress) {
  ASSERT_TRUE(mirror.ensure_block());
  SAF_HANDLE app = nullptr;
  // With N1 2 and N2 1, the first two of the three texts go to list1 and the third to list2. app
  // receives the block's address, and the remote handle is kept separately.
  EXPECT_EQ(0u, mirror.read_initialize(initialize_reply(snapshot(2, 1, 2), 3, 2), &app));
  SafAppContext* ctx = mirror.block();
  EXPECT_EQ(ctx, app);
  EXPECT_EQ(0x41000000u, mirror.remote_handle());
  EXPECT_STREQ("text0", ctx->list1[0]);
  EXPECT_STREQ("text1", ctx->list1[1]);
  EXPECT_STREQ("text2", ctx->list2[0]);
  ASSERT_EQ(2u, ctx->users.certCount);
  EXPECT_EQ(0, std::memcmp(ctx->users.certificate[1], "C111", 5));  // with its final 0
  EXPECT_EQ(6u, ctx->users.containerNameLen[1]);
  EXPECT_EQ(0, std::memcmp(ctx->users.containerName[1], "NAME_1", 7));
  // keyUsage[1] is 1 + 1 % 2 = 2, taken from the snapshot.
  EXPECT_EQ(2u, ctx->users.keyUsage[1]);
  EXPECT_EQ(40u, ctx->auxValue[0]);
}

TEST_F(Mirror, InitializeWithoutHandlePointerStoresNeitherHandle) {
  ASSERT_TRUE(mirror.ensure_block());
  // A null handle pointer stores neither the block's address nor the remote handle.
  EXPECT_EQ(0u, mirror.read_initialize(initialize_reply(snapshot(0, 0, 1), 0, 1), nullptr));
  EXPECT_EQ(0u, mirror.remote_handle());
  EXPECT_EQ(1u, mirror.block()->users.certCount);  // the context is still copied
}

TEST_F(Mirror, OversizedCountsAreClampedAndReadByTheirPlaces) {
  ASSERT_TRUE(mirror.ensure_block());
  // 300 texts in list 1 and 70 users announced: only 256 and 64 are kept.
  SafAppContextSnapshot s = snapshot(300, 0, 70);
  ArgList reply = initialize_reply(s, 300, 70);
  SAF_HANDLE app = nullptr;
  EXPECT_EQ(0u, mirror.read_initialize(reply, &app));
  SafAppContext* ctx = mirror.block();
  // The stored counts are clamped to 256 and 64, while item positions still follow all 300
  // announced texts.
  EXPECT_EQ(256u, ctx->N1);
  EXPECT_STREQ("text255", ctx->list1[255]);
  EXPECT_EQ(64u, ctx->users.certCount);
  EXPECT_EQ(0, std::memcmp(ctx->users.certificate[0], "C000", 4));  // item 4 + 300 + 0
}

TEST_F(Mirror, ShortItemsNeverReadPastThemselves) {
  ASSERT_TRUE(mirror.ensure_block());
  SafAppContextSnapshot s = snapshot(0, 0, 2);
  // A length larger than its item is cut down to the bytes the item holds, 4 here.
  s.certificateLen[0] = 1000;  // far more than the item holds
  ArgList reply = initialize_reply(s, 0, 1);  // entry 1 has no items at all
  EXPECT_EQ(0u, mirror.read_initialize(reply, nullptr));
  SafAppContext* ctx = mirror.block();
  EXPECT_EQ(4u, ctx->users.certificateLen[0]);  // the bytes the item held
  EXPECT_EQ(0u, ctx->users.certificateLen[1]);  // no data: nothing to read through
  // Entry 1 has no items, so its length becomes 0 and its pointer null instead of reading past the
  // list.
  EXPECT_EQ(nullptr, ctx->users.certificate[1]);
}

TEST_F(Mirror, ShortOrMissingSnapshots) {
  ASSERT_TRUE(mirror.ensure_block());
  SAF_HANDLE app = nullptr;
  // A snapshot of 4279 bytes is too short, so the call fails and neither handle is stored.
  ArgList short_snapshot{std::string("SAF_Initialize"), ULong32{7}, int32_t(0), bytes(std::string(4279, 'x'))};
  EXPECT_EQ(SAF_PROXY_FAILURE, mirror.read_initialize(short_snapshot, &app));
  EXPECT_EQ(nullptr, app);  // nothing stored
  EXPECT_EQ(0u, mirror.remote_handle());
  // A library without a context: the reply ends after rv, and the handle is still handed out.
  ArgList no_context{std::string("SAF_Initialize"), ULong32{7}, int32_t(0x02000003)};
  // The reply's rv is returned as it is, while the block's address and the remote handle 7 are
  // still stored.
  EXPECT_EQ(0x02000003u, mirror.read_initialize(no_context, &app));
  EXPECT_EQ(mirror.block(), app);
  EXPECT_EQ(7u, mirror.remote_handle());
}

TEST_F(Mirror, SecondInitializeKeepsTheBlockAndTextsThatGetNoNewData) {
  ASSERT_TRUE(mirror.ensure_block());
  SAF_HANDLE first = nullptr, second = nullptr;
  // A second call reuses the same block, so both handle pointers receive the same address.
  mirror.read_initialize(initialize_reply(snapshot(1, 0, 0), 1, 0), &first);
  ArgList again = initialize_reply(snapshot(1, 0, 0), 0, 0);
  // An empty item in a text's place keeps the text from the earlier call.
  again.push_back(NullPtrLength{});  // an empty text item leaves the text
  mirror.read_initialize(again, &second);
  EXPECT_EQ(first, second);
  EXPECT_STREQ("text0", mirror.block()->list1[0]);
}

// In the summary, a is each certificate's length (4), b each name's length (6) and c the key usage
// (2). Items run: name, summary, rv, then a certificate and a name for each entry.
ArgList certificates_reply(uint32_t count, size_t entries) {
  SafListSummary s;
  std::memset(&s, 0, sizeof s);
  s.count = count;
  for (uint32_t i = 0; i < 64; ++i) {
    s.a[i] = 4;
    s.b[i] = 6;
    s.c[i] = 2;
  }
  ArgList l{std::string("SAF_EnumCertificates")};
  ArgCodec::AppendPtrLength(&s, sizeof s, l);
  l.emplace_back(int32_t(0));
  for (size_t i = 0; i < entries; ++i) {
    l.push_back(bytes("D" + std::string(3, char('0' + i % 10))));
    l.push_back(bytes("CONT_" + std::string(1, char('0' + i % 10))));
  }
  return l;
}

TEST_F(Mirror, EnumCertificatesFillsTheListAndRefreshesTheBlock) {
  ASSERT_TRUE(mirror.ensure_block());
  UserCertList list;
  std::memset(&list, 0, sizeof list);
  // The caller's list is filled, and the block's users are refreshed with the same entries.
  EXPECT_EQ(0u, mirror.read_certificates(certificates_reply(2, 2), &list));
  ASSERT_EQ(2u, list.certCount);
  EXPECT_EQ(0, std::memcmp(list.certificate[1], "D111", 5));
  EXPECT_EQ(0, std::memcmp(list.containerName[0], "CONT_0", 7));  // 6 bytes and a 0
  EXPECT_EQ(2u, list.keyUsage[0]);
  UserCertList& users = mirror.block()->users;
  EXPECT_EQ(2u, users.certCount);
  // The block holds copies of its own, so the test frees only the list's buffers, with free.
  EXPECT_NE(list.certificate[1], users.certificate[1]);  // a copy of its own
  EXPECT_EQ(0, std::memcmp(users.certificate[1], "D111", 5));
  for (uint32_t i = 0; i < 2; ++i) {
    free(list.certificate[i]);
    free(list.containerName[i]);
  }
}

TEST_F(Mirror, EnumCertificatesWithCountZeroLeavesEverything) {
  ASSERT_TRUE(mirror.ensure_block());
  UserCertList list;
  std::memset(&list, 0, sizeof list);
  list.certCount = 5;
  mirror.block()->users.certCount = 3;
  // A count of 0 changes neither the caller's list nor the block.
  EXPECT_EQ(0u, mirror.read_certificates(certificates_reply(0, 0), &list));
  EXPECT_EQ(5u, list.certCount);
  EXPECT_EQ(3u, mirror.block()->users.certCount);
}

TEST_F(Mirror, EnumCertificatesClampsTheCountAndRefusesShortSummaries) {
  UserCertList list;
  std::memset(&list, 0, sizeof list);
  // The count 1000 is clamped to 64, and the list is filled even though ensure_block was never
  // called here.
  EXPECT_EQ(0u, mirror.read_certificates(certificates_reply(1000, 64), &list));
  EXPECT_EQ(64u, list.certCount);
  for (uint32_t i = 0; i < 64; ++i) {
    free(list.certificate[i]);
    free(list.containerName[i]);
  }
  // A summary of 771 bytes is refused with SAF_PROXY_FAILURE, and the list is left untouched.
  ArgList short_summary{std::string("SAF_EnumCertificates"), bytes(std::string(771, '\0')), int32_t(0)};
  UserCertList untouched;
  std::memset(&untouched, 0, sizeof untouched);
  EXPECT_EQ(SAF_PROXY_FAILURE, mirror.read_certificates(short_summary, &untouched));
  EXPECT_EQ(0u, untouched.certCount);
}

TEST_F(Mirror, EnumContainersOverwritesTheBlockUsersButNotItsCertificates) {
  ASSERT_TRUE(mirror.ensure_block());
  UserCertList certs;
  std::memset(&certs, 0, sizeof certs);
  mirror.read_certificates(certificates_reply(3, 3), &certs);
  SafListSummary s;
  std::memset(&s, 0, sizeof s);
  // For containers, a is the name length, b the key usage and c the aux value.
  s.count = 1;
  s.a[0] = 4;
  s.b[0] = 1;
  s.c[0] = 40;
  ArgList reply{std::string("SAF_EnumKeyContainerInfo")};
  ArgCodec::AppendPtrLength(&s, sizeof s, reply);
  reply.emplace_back(int32_t(0));
  reply.push_back(bytes("SM2X"));
  ContainerInfoList list;
  std::memset(&list, 0, sizeof list);
  EXPECT_EQ(0u, mirror.read_containers(reply, &list));
  EXPECT_EQ(1u, list.containerCount);
  EXPECT_EQ(40u, list.auxValue[0]);
  EXPECT_EQ(0, std::memcmp(list.containerName[0], "SM2X", 5));
  UserCertList& users = mirror.block()->users;
  // The block's users take the container count, names and key usage, but keep the certificates
  // from the earlier enumeration.
  EXPECT_EQ(1u, users.certCount);  // the number of containers
  EXPECT_EQ(0, std::memcmp(users.containerName[0], "SM2X", 5));
  EXPECT_EQ(1u, users.keyUsage[0]);
  EXPECT_EQ(40u, mirror.block()->auxValue[0]);
  EXPECT_EQ(0, std::memcmp(users.certificate[0], "D000", 5));  // from the last certificate enumeration
  free(list.containerName[0]);
  for (uint32_t i = 0; i < 3; ++i) {
    free(certs.certificate[i]);
    free(certs.containerName[i]);
  }
}

TEST(MirrorSummaries, CountOnlyEntriesWithData) {
  UserCertList list;
  std::memset(&list, 0, sizeof list);
  uint8_t cert[4] = {1, 2, 3, 4};
  list.certCount = 4;
  for (int i = 0; i < 4; ++i) {
    list.certificate[i] = i == 3 ? nullptr : cert;
    list.certificateLen[i] = 4;
    list.containerName[i] = cert;
    list.containerNameLen[i] = 2;
    list.keyUsage[i] = 2;
  }
  // The certificate summary gives a certificate length only where the pointer is set, gives the
  // name length, and gives 0 for key usage.
  SafListSummary s = ContextMirror::certificate_summary(&list);
  EXPECT_EQ(4u, s.count);
  EXPECT_EQ(4u, s.a[0]);
  EXPECT_EQ(0u, s.a[3]);  // null certificate
  EXPECT_EQ(2u, s.b[3]);
  EXPECT_EQ(0u, s.c[0]);  // key usage is not sent
  // The count is clamped to 64, and a null list gives a count of 0.
  list.certCount = 1000;
  EXPECT_EQ(64u, ContextMirror::certificate_summary(&list).count);
  EXPECT_EQ(0u, ContextMirror::certificate_summary(nullptr).count);

  ContainerInfoList containers;
  std::memset(&containers, 0, sizeof containers);
  containers.containerCount = 1;
  containers.containerNameLen[0] = 9;
  containers.keyUsage[0] = 1;
  containers.auxValue[0] = 10;
  SafListSummary c = ContextMirror::container_summary(&containers);
  // A null name pointer gives a name length of 0 even though the list says 9.
  EXPECT_EQ(0u, c.a[0]);  // no name pointer
  EXPECT_EQ(1u, c.b[0]);
  EXPECT_EQ(10u, c.c[0]);
}

}  // namespace

// The adapter service's dispatcher against a SAF library that answers by the call table's codes:
// every row end to end with the proxy's own request builder and reply reader, the shapes of the
// particular rows, the refusals, and the log lines.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapter/call_args.h"
#include "forward.h"
#include "proxy_fixture.h"
#include "saf_context.h"
#include "service_fakes.h"
#include "task_control.h"
#include "task_control_env.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace {

using namespace adapter;
using adapter_service::Dispatch;
using adapter_service::DispatchLimits;
using adapter_service::Peer;
using adapter_service::RequestError;
using proxy_test::H;
using proxy_test::L;
using proxy_test::list;
using proxy_test::P;
using proxy_test::rv;
using proxy_test::U;
using service_test::EchoLibrary;

// Runs the service's Dispatch and TaskControl in-process against an EchoLibrary, checking
// arguments, replies and the service's log. exchange pushes each request and reply through
// ArgCodec both ways, so checks see what the wire would carry. CallerArgs builds a caller's
// arguments from a row's parameter codes, so the proxy's read_values, build_request and
// apply_reply can be paired with Dispatch row by row. The ServiceLog fixture creates the
// installer's folders and initializes TaskControlEnv once per suite, so every test appends to one
// log file. kRemote is the handle sent wherever a row takes the application handle.
constexpr uint32_t kRemote = 0x415FE000;

// Known, with this process's effective ids, so file calls run with the test's own rights.
Peer self_peer() {
  Peer p;
  p.known = true;
  p.uid = ::geteuid();
  p.gid = ::getegid();
  return p;
}

// Decimal text, the notation EchoLibrary records inputs in.
std::string num(uint32_t v) { return std::to_string(v); }

// The service's log, opened the way the service opens it.
class ServiceLog : public ::testing::Test {
 protected:
  // Runs once for the whole suite; the log accumulates across tests, so checks search it with find
  // rather than comparing all of it.
  static void SetUpTestSuite() {
    // The folders the installer makes.
    winport::make_dirs(winport_test::test_root() + "/ProgramData/TAVI/config");
    winport::make_dirs(winport_test::test_root() + "/ProgramData/TAVI/log");
    adapter_service::TaskControlEnv::instance().initialize();
  }
  static std::string log() {
    return winport_test::read_file(winport_test::test_root() + "/ProgramData/TAVI/log/tavi_api_adapter_svc.log");
  }
};

// One request through the wire: encoded, decoded, dispatched, and the reply encoded and decoded.
ArgList exchange(uint16_t api_type, const ArgList& request, EchoLibrary& lib, const Peer& peer = self_peer(),
                 const DispatchLimits& limits = DispatchLimits(),
                 adapter_service::SessionObjects* session = nullptr) {
  xbuffer body;
  EXPECT_TRUE(ArgCodec::Serialize(request, body));
  ArgList decoded;
  EXPECT_TRUE(ArgCodec::Deserialize(body.data(), body.length(), decoded));
  ArgList reply;
  // Exceptions from Dispatch are not caught here, which is why tests wrap exchange in
  // EXPECT_THROW.
  Dispatch(api_type, decoded, reply, lib, peer, limits, session);
  xbuffer out;
  EXPECT_TRUE(ArgCodec::Serialize(reply, out));
  ArgList back;
  EXPECT_TRUE(ArgCodec::Deserialize(out.data(), out.length(), back));
  return back;
}

std::string bytes_of(const ArgValue& v) {
  // A null data pointer gives an empty string, so a null item and a zero-length item compare equal
  // here.
  const uint8_t* d = ArgCodec::GetPtrLengthData(v);
  return d ? std::string(reinterpret_cast<const char*>(d), ptr_length_size(v)) : std::string();
}

// A caller's arguments for any forward row, made from its codes, with what the library must see.
struct CallerArgs {
  // Works in two passes over the codes: texts first, because lengths refer to texts on either
  // side. Each slot then gets what the proxy reads, and expect_in gets what EchoLibrary must
  // record.
  explicit CallerArgs(const CallRow& row) : codes(row.params), n(std::strlen(row.params)) {
    slots.resize(n);
    texts.resize(n);
    values.assign(n, 0);
    handles.assign(n, nullptr);
    buffers.resize(n);
    expect_in.resize(n);
    std::memset(&record, 0, sizeof record);
    std::memset(&blobs, 0, sizeof blobs);
    for (size_t i = 0; i < n; ++i) {
      const char c = codes[i];
      // Texts are "In<i>-data", or "file<i>-data" for z; for example, an i at index 2 gives
      // "In2-data", 8 bytes.
      if (c == 'i' || c == 'j' || c == 'z' || c == 'b') texts[i] = (c == 'z' ? "file" : "In") + num(uint32_t(i)) + "-data";
    }
    for (size_t i = 0; i < n; ++i) {
      Slot& s = slots[i];
      const char c = codes[i];
      // At the last index, next reads the string's terminator, which matches no code.
      const char prev = i ? codes[i - 1] : 0, next = codes[i + 1];
      switch (c) {
        // The a slot stays empty; build_request is given kRemote for it, and the library must see
        // that number.
        case 'a': expect_in[i] = num(kRemote); break;
        case 'k':
          // A made-up pointer 0x3000 + i that must arrive as that number.
          s.p = reinterpret_cast<void*>(uintptr_t(0x3000 + i));
          expect_in[i] = num(uint32_t(0x3000 + i));
          break;
        // A length takes the size of an i text just before it or a j text just after it, 7 before
        // an f buffer, and 10 + i otherwise; for example, after "In2-data" at index 2 the u gets
        // 8.
        case 'u':
        case 'l':
          if (prev == 'i') s.u = uint32_t(texts[i - 1].size());
          else if (next == 'j') s.u = uint32_t(texts[i + 1].size());
          else if (next == 'f') s.u = 7;
          else s.u = uint32_t(10 + i);
          expect_in[i] = num(s.u);
          break;
        case 'c':
          s.u = 5;
          expect_in[i] = "5";
          break;
        // m gives the size of the text just before it.
        case 'm':
          s.u = uint32_t(texts[i - 1].size());
          expect_in[i] = num(s.u);
          break;
        case 'i':
        case 'j':
        case 'z':
          s.p = texts[i].c_str();
          expect_in[i] = texts[i];
          break;
        case 'b':
          buffers[i].assign(texts[i].begin(), texts[i].end());
          s.p = buffers[i].data();
          expect_in[i] = texts[i];
          break;
        // A 32-byte output buffer with no input to check; got reads as many of its bytes as the
        // following count says, capped at 32.
        case 'o':
          buffers[i].assign(32, 0);
          s.p = buffers[i].data();
          break;
        // Both start at 32 and have no input to check.
        case 'n':
        case 'N':
          values[i] = 32;
          s.p = &values[i];
          break;
        // Sized by the length slot just before it, 7 by the rule above.
        case 'f':
          buffers[i].assign(slots[i - 1].u, 0);
          s.p = buffers[i].data();
          break;
        case 'p': s.p = &values[i]; break;
        case 'q':
        case 'd':
        case 's':
          // These carry 20 + i in, for example 25 at index 5.
          values[i] = uint32_t(20 + i);
          s.p = &values[i];
          expect_in[i] = num(values[i]);
          break;
        case 'h':
          // Sends the handle 0x700 + i by pointer; g has the same shape with no input.
          handles[i] = reinterpret_cast<SAF_HANDLE>(uintptr_t(0x700 + i));
          s.p = &handles[i];
          expect_in[i] = num(uint32_t(0x700 + i));
          break;
        case 'g': s.p = &handles[i]; break;
        case 'r': s.p = &record; break;
        // A two-entry blob list from extra, recorded as the count and the items joined by '|':
        // "2|extra-A|extra-BB".
        case 'e':
          blobs.count = 2;
          blobs.ptr[0] = reinterpret_cast<uint8_t*>(const_cast<char*>(extra[0].data()));
          blobs.len[0] = uint32_t(extra[0].size());
          blobs.ptr[1] = reinterpret_cast<uint8_t*>(const_cast<char*>(extra[1].data()));
          blobs.len[1] = uint32_t(extra[1].size());
          s.p = &blobs;
          expect_in[i] = "2|" + extra[0] + "|" + extra[1];
          break;
        default: break;
      }
    }
  }

  // What the caller holds after the reply, in the library's notation, per parameter.
  std::string got(size_t i) const {
    // Uses the notation EchoLibrary writes outputs in, so the two compare as plain strings.
    switch (codes[i]) {
      // values[i + 1] is the count after the o buffer, as filled in from the reply.
      case 'o': return std::string(buffers[i].begin(), buffers[i].begin() + std::min<size_t>(values[i + 1], 32));
      case 'n':
      case 'N':
      case 'p':
      case 'q':
      case 'd': return num(values[i]);
      case 'f':
      case 'b': return std::string(buffers[i].begin(), buffers[i].end());
      case 'h':
      case 'g': return num(uint32_t(reinterpret_cast<uintptr_t>(handles[i])));
      // r is compared byte for byte across the whole SAF_DEVINFO record.
      case 'r': return std::string(reinterpret_cast<const char*>(&record), sizeof record);
      default: return std::string();
    }
  }

  const char* codes;
  size_t n;
  std::vector<Slot> slots;
  std::vector<std::string> texts;
  std::vector<uint32_t> values;
  std::vector<SAF_HANDLE> handles;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<std::string> expect_in;
  // record and blobs back the r and e codes and are zeroed in the constructor.
  SAF_DEVINFO record;
  BLOB_LIST blobs;
  // Members are initialized before the constructor body runs, so the e case can point into extra.
  const std::string extra[2] = {"extra-A", "extra-BB"};
};

TEST_F(ServiceLog, EveryForwardRowCrossesBothWays) {
  size_t rows = 0;
  for (const CallRow& row : kCallTable) {
    // Only forward rows with a serve mode go end to end here; rows of other shapes are checked by
    // hand below.
    if (row.shape != CallShape::forward || row.serve == Serve::none) continue;
    SCOPED_TRACE(row.name);
    EchoLibrary lib;
    // A result unique to each row, for example 0x02000066 for type 102, so apply_reply must return
    // the reply's own rv.
    lib.rv = 0x02000000u + row.api_type;
    CallerArgs args(row);
    const std::vector<uint32_t> values = proxy::read_values(row, args.slots.data());
    // The fixture's arguments must pass the proxy's own checks before a request is built.
    ASSERT_TRUE(proxy::arguments_usable(row, args.slots.data(), values));
    // kRemote fills the application handle of the a code.
    const ArgList reply = exchange(row.api_type, proxy::build_request(row, args.slots.data(), values, kRemote), lib);
    ASSERT_EQ(1u, lib.calls.size());
    EXPECT_EQ(lib.rv, proxy::apply_reply(row, args.slots.data(), values, reply));
    const service_test::EchoCall& seen = lib.calls[0];
    for (size_t i = 0; i < args.n; ++i) {
      if (!args.expect_in[i].empty()) {
        EXPECT_EQ(args.expect_in[i], seen.in[i]) << "input " << i;
      }
      // A value behind an s goes in and is never replied.
      if (!seen.out[i].empty() && args.codes[i] != 's') {
        EXPECT_EQ(seen.out[i], args.got(i)) << "output " << i;
      }
    }
    ++rows;
  }
  // 87 forward rows are served, so adding or dropping one changes this count.
  EXPECT_EQ(87u, rows);
}

// Each of these types gets just the request's name back, and the library is never called.
TEST_F(ServiceLog, UnservedTypesGetElementZeroAloneAndTheDefaultLine) {
  for (uint16_t type : {171, 191, 192, 193, 99, 197}) {
    EchoLibrary lib;
    const ArgList reply = exchange(type, list("SAF_Whatever", {H(kRemote), U(1)}), lib);
    ASSERT_EQ(1u, reply.size()) << type;
    EXPECT_EQ("SAF_Whatever", std::get<std::string>(reply[0]));
    EXPECT_TRUE(lib.calls.empty());
    // Each type's default line ends with its number and a newline.
    EXPECT_NE(std::string::npos, log().find("[服务进程]:接口函数没有找到...... " + num(type) + "\n")) << type;
  }
}

TEST_F(ServiceLog, TheNameChoosesNothingTheTypeDoes) {
  EchoLibrary lib;
  // Type 102 with the name SAF_Finalize still gets the three-item reply of the version row, and
  // the library sees type 102.
  const ArgList reply = exchange(102, list("SAF_Finalize", {}), lib);
  ASSERT_EQ(3u, reply.size());
  EXPECT_EQ("SAF_Finalize", std::get<std::string>(reply[0]));
  EXPECT_EQ(1000u, std::get<uint32_t>(reply[1]));
  ASSERT_EQ(1u, lib.calls.size());
  EXPECT_EQ(102, lib.calls[0].api_type);
}

TEST_F(ServiceLog, InitializeSendsTheContextWhenThereIsOne) {
  EchoLibrary lib;
  // The library fails and leaves no handle, so the reply is handle 0 and the library's rv, with no
  // context items.
  lib.hook = [](const CallRow&, const Slot* a) {
    *static_cast<SAF_HANDLE*>(const_cast<void*>(a[0].p)) = nullptr;
    return SAR_FileErr;
  };
  ArgList reply = exchange(100, list("SAF_Initialize", {P("reh_hwj_shzme.cli")}), lib);
  ASSERT_EQ(3u, reply.size());
  EXPECT_EQ(0u, std::get<ULong32>(reply[1]).value);
  EXPECT_EQ(int32_t(SAR_FileErr), std::get<int32_t>(reply[2]));

  std::string name;
  lib.hook = [&](const CallRow&, const Slot* a) {
    name = static_cast<const char*>(a[1].p);  // terminated by the codec
    // Returning ~0u lets EchoLibrary answer as it would without a hook, filling lib.context.
    return ~0u;
  };
  reply = exchange(100, list("SAF_Initialize", {P("reh_hwj_shzme.cli")}), lib);
  EXPECT_EQ("reh_hwj_shzme.cli", name);
  const SafAppContext& ctx = lib.context;
  // Name, handle, rv, snapshot, the N1 + N2 list items, then two items per user; with the seven
  // items below that is 4 + 7 = 11.
  ASSERT_EQ(3u + 1 + ctx.N1 + ctx.N2 + 2 * ctx.users.certCount, reply.size());
  // The handle sent is the low 32 bits of the context's address.
  EXPECT_EQ(uint32_t(reinterpret_cast<uintptr_t>(&lib.context)), std::get<ULong32>(reply[1]).value);
  EXPECT_EQ(0, std::get<int32_t>(reply[2]));
  const SafAppContextSnapshot snapshot = saf::pack_snapshot(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&snapshot), sizeof snapshot), bytes_of(reply[3]));
  const std::vector<std::string> items = {"deviceLib1.so",   "deviceLib2.so",   "reh_hwj_shzme.cli", "certificate-0",
                                          "T_SM2_CONTAINER", "certificate-1", "T_SM2_CONTAINER"};
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], bytes_of(reply[4 + i])) << i;

  // Counts beyond the arrays are clamped before anything is read.
  lib.context.N1 = 300;
  lib.context.users.certCount = 70;
  lib.context.users.certificateLen[5] = 3;  // no pointer behind it: an empty item
  reply = exchange(100, list("SAF_Initialize", {P("reh_hwj_shzme.cli")}), lib);
  ASSERT_EQ(3u + 1 + 256 + 1 + 2 * 64, reply.size());
  SafAppContextSnapshot sent;
  ASSERT_EQ(sizeof sent, ptr_length_size(reply[3]));
  std::memcpy(&sent, ArgCodec::GetPtrLengthData(reply[3]), sizeof sent);
  EXPECT_EQ(256u, sent.N1);
  EXPECT_EQ(64u, sent.certCount);
  // reply[6] is list item 2, past the two real names; reply[271] is user 5's certificate: 4 + 257
  // + 2 * 5.
  EXPECT_TRUE(std::holds_alternative<NullPtrLength>(reply[4 + 2]));
  EXPECT_TRUE(std::holds_alternative<NullPtrLength>(reply[4 + 257 + 10]));
}

TEST_F(ServiceLog, CertificateListsKeepOneItemPerField) {
  EchoLibrary lib;
  ArgList reply = exchange(114, list("SAF_EnumCertificates", {H(kRemote)}), lib);
  // Name, summary and rv, then a certificate and container item for each of two entries.
  ASSERT_EQ(3u + 4, reply.size());
  SafListSummary s;
  ASSERT_EQ(sizeof s, ptr_length_size(reply[1]));
  std::memcpy(&s, ArgCodec::GetPtrLengthData(reply[1]), sizeof s);
  EXPECT_EQ(2u, s.count);
  // 13 and 15 are the lengths of "certificate-0" and "T_SM2_CONTAINER".
  EXPECT_EQ(13u, s.a[0]);
  EXPECT_EQ(15u, s.b[1]);
  EXPECT_EQ(2u, s.c[1]);
  EXPECT_EQ("certificate-1", bytes_of(reply[5]));
  EXPECT_EQ("T_SM2_CONTAINER", bytes_of(reply[6]));

  // An empty key: the summary of zeros and rv.
  lib.hook = [](const CallRow&, const Slot*) { return 0u; };
  reply = exchange(114, list("SAF_EnumCertificates", {H(kRemote)}), lib);
  ASSERT_EQ(3u, reply.size());
  // The summary still goes out whole, all zeros, at its full size.
  EXPECT_EQ(std::string(772, '\0'), bytes_of(reply[1]));

  // A failed call sends no entries.
  lib.hook = nullptr;
  lib.rv = SAR_NoKeyErr;
  reply = exchange(115, list("SAF_EnumKeyContainerInfo", {H(kRemote)}), lib);
  // Name, summary and rv only, the same three as the empty case.
  ASSERT_EQ(3u, reply.size());

  // The summary handed back becomes a list without pointers.
  lib.rv = 0;
  std::memset(&s, 0, sizeof s);
  s.count = 2;
  s.a[1] = 77;
  s.c[1] = 2;
  lib.hook = [](const CallRow&, const Slot* a) {
    const UserCertList* l = static_cast<const UserCertList*>(a[1].p);
    // Returns 0 only if the list rebuilt from the summary has the count, length and usage handed
    // back and no certificate pointer.
    return l->certCount == 2 && l->certificateLen[1] == 77 && l->keyUsage[1] == 2 && !l->certificate[1] ? 0u : 1u;
  };
  reply = exchange(116, list("SAF_EnumCertificatesFree", {H(kRemote), P(std::string(reinterpret_cast<char*>(&s), sizeof s))}), lib);
  ASSERT_EQ(2u, reply.size());
  EXPECT_EQ(0, std::get<int32_t>(reply[1]));
  // With P() as the summary the library sees count 0, so rv 0 shows it.
  lib.hook = [](const CallRow&, const Slot* a) { return static_cast<const UserCertList*>(a[1].p)->certCount; };
  reply = exchange(116, list("SAF_EnumCertificatesFree", {H(kRemote), P()}), lib);
  EXPECT_EQ(0, std::get<int32_t>(reply[1]));
}

TEST_F(ServiceLog, OutputPairsFollowTheMarkerAndTheBuffer) {
  EchoLibrary lib;
  // No buffer: a length query.
  ArgList reply = exchange(107, list("SAF_GetRootCaCertificate", {H(kRemote), U(1), P(), U(0)}), lib);
  ASSERT_EQ(4u, reply.size());
  EXPECT_TRUE(std::holds_alternative<NullPtrLength>(reply[1]));
  EXPECT_EQ(8u, std::get<uint32_t>(reply[2]));
  // A length the library reports beyond the buffer sends only the buffer's bytes.
  lib.hook = [](const CallRow&, const Slot* a) {
    // Fills all 4 bytes of the buffer but claims a length of 5000.
    std::memset(const_cast<void*>(a[2].p), 'x', 4);
    *static_cast<uint32_t*>(const_cast<void*>(a[3].p)) = 5000;
    return SAR_IndataLenErr;
  };
  reply = exchange(107, list("SAF_GetRootCaCertificate", {H(kRemote), U(1), P("...."), U(4)}), lib);
  EXPECT_EQ("xxxx", bytes_of(reply[1]));
  EXPECT_EQ(5000u, std::get<uint32_t>(reply[2]));
  EXPECT_EQ(int32_t(SAR_IndataLenErr), std::get<int32_t>(reply[3]));

  // Random bytes: the count is the capacity; none asked, none given.
  lib.hook = [](const CallRow&, const Slot* a) { return a[1].p ? 1u : 0u; };
  reply = exchange(126, list("SAF_GenRandom", {U(0)}), lib);
  ASSERT_EQ(4u, reply.size());
  EXPECT_EQ(0u, std::get<uint32_t>(reply[1]));
  EXPECT_TRUE(std::holds_alternative<NullPtrLength>(reply[2]));
  EXPECT_EQ(0, std::get<int32_t>(reply[3]));

  // Six outputs, each followed by its own length.
  lib.hook = nullptr;
  // Each P("b") and U(32) pair is an output buffer and its capacity; six such pairs follow the
  // input.
  reply = exchange(184, list("SAF_Ext_XMLParse", {H(kRemote), U(0), P("<x/>"), U(4), P("b"), U(32), P("b"), U(32),
                                                  P("b"), U(32), P("b"), U(32), P("b"), U(32), P("b"), U(32)}),
                   lib);
  ASSERT_EQ(14u, reply.size());
  for (size_t k = 0; k < 6; ++k)
    EXPECT_EQ(ptr_length_size(reply[1 + 2 * k]), std::get<uint32_t>(reply[2 + 2 * k])) << k;

  // The device record goes out zeroed whatever the caller's bytes, and comes back whole.
  lib.hook = [](const CallRow&, const Slot* a) {
    // Returns 1 if the caller's 'z' bytes reached the library; otherwise ~0u lets EchoLibrary fill
    // the record.
    return static_cast<const SAF_DEVINFO*>(a[3].p)->Label[0] == 0 ? ~0u : 1u;
  };
  reply = exchange(160, list("SAF_GetDeviceInfo", {H(kRemote), P("C"), U(1), P(std::string(288, 'z'))}), lib);
  ASSERT_EQ(3u, reply.size());
  EXPECT_EQ(288u, ptr_length_size(reply[1]));
  // From offset 130, the record's bytes are compared as text up to the first zero.
  EXPECT_EQ("LABEL-160", std::string(bytes_of(reply[1]).c_str() + 130));
}

TEST_F(ServiceLog, UnsignedLongPlacesTakeNothingElse) {
  EchoLibrary lib;
  const ArgList good = list("SAF_Ext_GM_Tsp_GetTime", {H(kRemote), P("t"), L(16)});
  // L marks an unsigned-long value; this row accepts it and replies with four items.
  EXPECT_EQ(4u, exchange(186, good, lib).size());
  const ArgList bad = list("SAF_Ext_GM_Tsp_GetTime", {H(kRemote), P("t"), U(16)});
  // The same value sent as U in that place makes Dispatch throw RequestError.
  EXPECT_THROW(exchange(186, bad, lib), RequestError);
  EXPECT_THROW(exchange(188, list("SAF_Ext_GM_Tsp_VerifyTimeStamp", {H(kRemote), P("a"), U(1)}), lib), RequestError);
  ArgList reply;
  // A request whose first element is a number rather than a name also throws.
  EXPECT_THROW(Dispatch(102, ArgList{uint32_t(1)}, reply, lib, self_peer(), DispatchLimits()), RequestError);
  // Only the first, well-formed request reached the library.
  EXPECT_EQ(1u, lib.calls.size());
}

TEST_F(ServiceLog, RequestsBeyondTheirOwnBytesAreRefused) {
  EchoLibrary lib;
  SafListSummary big;
  std::memset(&big, 0, sizeof big);
  // 65 entries, one more than a summary may hold.
  big.count = 65;
  SafListBlock block;
  std::memset(&block, 0, sizeof block);
  block.count = 1;
  block.len[0] = 9;
  const std::string block_bytes(reinterpret_cast<char*>(&block), sizeof block);
  DispatchLimits small;
  // Limits capacities to 1024, which U(1025) and a 4096-byte random request both exceed.
  small.max_capacity = 1024;
  struct Case {
    const char* what;
    uint16_t api_type;
    ArgList request;
  } cases[] = {
      {"length beyond its bytes", 110, list("SAF_VerifyCertificate", {H(kRemote), P("0123456789"), U(11)})},
      {"too few items", 112, list("SAF_GetCertificateInfo", {H(kRemote), P("c"), U(1)})},
      {"summary over 64", 116, list("SAF_EnumCertificatesFree", {H(kRemote), P(std::string(reinterpret_cast<char*>(&big), sizeof big))})},
      {"short summary", 116, list("SAF_EnumCertificatesFree", {H(kRemote), P(std::string(500, '\0'))})},
      {"write length beyond its data", 165,
       list("SAF_Ext_WriteUsrDataFile", {H(kRemote), P("C"), U(1), P("12345678"), L(8), L(1), L(0), L(0), L(5), P("abc")})},
      {"certificate beyond its item", 172,
       list("SAF_Ext_Pkcs7_EncodeSignedData", {H(kRemote), P("C"), U(1), U(2), P("c"), U(1), U(1), P(block_bytes), U(0),
                                               P("d"), U(1), P("o"), U(64), P("12345678")})},
      {"capacity over the limit", 107, list("SAF_GetRootCaCertificate", {H(kRemote), U(1), P("o"), U(1025)})},
      {"random bytes over the limit", 126, list("SAF_GenRandom", {U(4096)})},
  };
  for (const Case& c : cases) {
    const ArgList reply = exchange(c.api_type, c.request, lib, self_peer(), small);
    // Every refusal returns only the request's name, and no case reaches the library.
    ASSERT_EQ(1u, reply.size()) << c.what;
    EXPECT_EQ(std::get<std::string>(c.request[0]), std::get<std::string>(reply[0])) << c.what;
  }
  EXPECT_TRUE(lib.calls.empty());
}

TEST_F(ServiceLog, SignerListsComeFromTheBlockAndTheItemsAfterTheRow) {
  EchoLibrary lib;
  SafListBlock block;
  std::memset(&block, 0, sizeof block);
  const auto call = [&](std::initializer_list<ArgValue> extra) {
    // The block travels among the row's own arguments; the items it lists are appended after the
    // row's last argument.
    ArgList req = list("SAF_Ext_SM2_EncodeSignedData",
                       {H(kRemote), P("C"), U(1), U(2), P("c"), U(1), U(1),
                        P(std::string(reinterpret_cast<char*>(&block), sizeof block)), U(1), P("d"), U(1), P("o"), U(64)});
    req.insert(req.end(), extra);
    return exchange(173, req, lib);
  };
  EXPECT_EQ(4u, call({}).size());
  // With count 0, the signer input is just "0".
  EXPECT_EQ("0", lib.calls.back().in[7]);
  block.count = 3;
  block.len[0] = 4;
  block.len[2] = 2;
  EXPECT_EQ(4u, call({P("abcd"), P(), P("xyz")}).size());
  // Count 3 with lengths 4, 0 and 2: each item is cut to its length, so "xyz" becomes "xy" and the
  // null item is empty.
  EXPECT_EQ("3|abcd||xy", lib.calls.back().in[7]);
}

TEST_F(ServiceLog, FileRequestsNeedAKnownPeer) {
  EchoLibrary lib;
  const ArgList req = list("SAF_Ext_SignFile", {H(kRemote), P("C"), U(1), U(1), P("1234567812345678"), L(16),
                                                P("/etc/hostname"), L(13), P("s"), U(64)});
  // Peer() is not known, so the file call is refused before the library: null output, length 0 and
  // SAR_FileErr.
  ArgList reply = exchange(174, req, lib, Peer());
  ASSERT_EQ(4u, reply.size());
  EXPECT_TRUE(std::holds_alternative<NullPtrLength>(reply[1]));
  EXPECT_EQ(0u, std::get<uint32_t>(reply[2]));
  EXPECT_EQ(int32_t(SAR_FileErr), std::get<int32_t>(reply[3]));
  EXPECT_TRUE(lib.calls.empty());
  // With a known peer, the same request reaches the library.
  reply = exchange(174, req, lib);
  EXPECT_EQ(1u, lib.calls.size());
  EXPECT_EQ(int32_t(0), std::get<int32_t>(reply[3]));
}

// The peer's file rights hold for its file call alone, whether the call returns or throws.
TEST_F(ServiceLog, FileRightsAreThePeersForTheCallAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's file rights needs root";
  // setfsuid(-1) changes nothing and returns the current value, so these lambdas only read it.
  const auto fsuid = [] { return uid_t(::setfsuid(uid_t(-1))); };
  const auto fsgid = [] { return gid_t(::setfsgid(gid_t(-1))); };
  Peer nobody;
  nobody.known = true;
  nobody.uid = 65534;
  nobody.gid = 65534;
  EchoLibrary lib;
  uid_t uid_during = 0;
  gid_t gid_during = 0;
  bool throws = false;
  lib.hook = [&](const CallRow&, const Slot*) -> SAF_UINT {
    uid_during = fsuid();
    gid_during = fsgid();
    // bad_alloc ends in a one-item reply, which is what the t case checks.
    if (throws) throw std::bad_alloc();
    return ~0u;
  };
  const ArgList req = list("SAF_Ext_SignFile", {H(kRemote), P("C"), U(1), U(1), P("1234567812345678"), L(16),
                                                P("/etc/hostname"), L(13), P("s"), U(64)});
  for (bool t : {false, true}) {
    throws = t;
    const ArgList reply = exchange(174, req, lib, nobody);
    EXPECT_EQ(t ? 1u : 4u, reply.size());
    EXPECT_EQ(65534u, uid_during);
    EXPECT_EQ(65534u, gid_during);
    // Whether the call returned or threw, file rights are back to the service's effective ids.
    EXPECT_EQ(::geteuid(), fsuid());
    EXPECT_EQ(::getegid(), fsgid());
  }
  // A call that names no file keeps the service's own rights.
  throws = false;
  exchange(102, list("SAF_GetVersion", {}), lib, nobody);
  EXPECT_EQ(::geteuid(), uid_during);
}

// A call that ends by an exception after its context was counted gives the count back, and closes
// a context the library opened for it: the peer's bound counts only the contexts it holds.
TEST_F(ServiceLog, AContextCountedForACallThatThrowsIsGivenBack) {
  EchoLibrary lib;
  Peer peer = self_peer();
  peer.uid = 43210;  // the counts are the process's: a user of this test alone
  DispatchLimits limits;
  // A limit of 1, so the final loop's first Initialize succeeds only if every failed call gave its
  // count back; the second one is then refused with SAR_MemoryErr.
  limits.contexts_per_user = 1;
  adapter_service::SessionObjects session;
  const ArgList init = list("SAF_Initialize", {P("reh_hwj_shzme.cli")});
  const struct {
    bool opens, out_of_memory;
  } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  for (const auto& c : cases) {
    lib.calls.clear();
    lib.hook = [&](const CallRow& row, const Slot* a) -> SAF_UINT {
      if (row.api_type != 100) return ~0u;
      // When opens is set, the library hands back lib.context as the new handle before throwing.
      if (c.opens) *static_cast<SAF_HANDLE*>(const_cast<void*>(a[0].p)) = &lib.context;
      if (c.out_of_memory) throw std::bad_alloc();
      throw std::runtime_error("the library failed");
    };
    // bad_alloc ends in a one-item reply; any other exception leaves Dispatch.
    if (c.out_of_memory)
      EXPECT_EQ(1u, exchange(100, init, lib, peer, limits, &session).size());
    else
      EXPECT_THROW(exchange(100, init, lib, peer, limits, &session), std::runtime_error);
    ASSERT_EQ(c.opens ? 1u : 0u, lib.calls.size());
    if (c.opens) {
      // The opened context is closed through type 101 with its own handle.
      EXPECT_EQ(101, lib.calls[0].api_type);
      EXPECT_EQ(num(uint32_t(reinterpret_cast<uintptr_t>(&lib.context))), lib.calls[0].in[0]);
    }
  }
  // No failed call left a handle in the session.
  EXPECT_TRUE(session.apps.empty());
  lib.hook = nullptr;
  for (int32_t want : {0, int32_t(SAR_MemoryErr)}) {
    const ArgList reply = exchange(100, init, lib, peer, limits, &session);
    ASSERT_LE(3u, reply.size());
    EXPECT_EQ(want, std::get<int32_t>(reply[2]));
  }
  // Hands back the context the successful Initialize left in the session.
  adapter_service::ReleaseSession(session, lib, peer);
}

TEST_F(ServiceLog, FailedCallsAreLoggedWithTheirFieldsAndNoPin) {
  EchoLibrary lib;
  lib.rv = SAR_PinErr;
  // The call fails, so its fields are logged.
  exchange(103, list("SAF_Login", {H(kRemote), U(1), P("T_SM2_CONTAINER"), U(15), P("s3cr3t-PIN"), U(10), U(0)}), lib);
  lib.rv = SAR_NotFoundErr;
  exchange(112, list("SAF_GetCertificateInfo", {H(kRemote), P("cert"), U(4), U(8), P(), U(0)}), lib);
  const std::string text = log();
  // The line shows the handle in hex and the remaining count, but not the PIN.
  EXPECT_NE(std::string::npos, text.find("[服务进程]:SAF_Login......hAppHandle=0x415FE000,uiRemainCount=1,rv=0x02000401\n"));
  EXPECT_NE(std::string::npos,
            text.find("[服务进程]:SAF_GetCertificateInfo......hAppHandle=0x415FE000,uiInfoType=8,uiInfoLen=10,"
                      "rv=0x02000310\n"));
  EXPECT_EQ(std::string::npos, text.find("s3cr3t-PIN"));
}

TEST(ServiceLogFields, EachRowShowsItsItemsHandlesAndResults) {
  struct Case {
    uint16_t api_type;
    ArgList request;
    // made holds the handle values named in the line; after holds the results read back after the
    // call.
    std::vector<uint32_t> made, after;
    const char* want;
  } cases[] = {
      {140, list("SAF_CreateSymmKeyObj", {H(0x41), P("c"), U(1), P("iv"), U(2), U(1), U(0x402)}), {0x41, 0x30001}, {},
       "hAppHandle=0x41,hSymmKeyObj=0x30001,rv=0x02000012"},
      {141, list("SAF_GenerateKeyWithEPK", {L(0x30001), P("k"), U(1), P(), U(0)}), {0x30001, 0x40002}, {113},
       "hSymmKeyObj=0x30001,hKeyHandle=0x40002,uiSymmKeyLen=113,rv=0x02000012"},
      {157, list("SAF_SM2_DecodeSignedData", {H(5), P("d"), U(1), P(), U(0), U(0), P(), U(0), P(), U(0)}), {5},
       {700, 1, 12, 72}, "hAppHandle=0x05,uiSignerCertificateLen=700,uiDigestAlgorithms=1,uiDataLen=12,uiSignLen=72,rv=0x02000012"},
      {164, list("SAF_Ext_ReadUsrDataFile", {H(5), P("c"), U(1), L(1), L(2), L(3), L(4)}), {5}, {},
       "hAppHandle=0x05,ulFileType=1,ulFileIndex=2,ulOffset=3,ulReadLen=4,rv=0x02000012"},
      {181, list("SAF_Ext_Pkcs7_ReadContentData", {H(5), P("d"), U(1), U(0), U(0), P(), U(0), P(), U(0)}), {5},
       {1, 4, 30, 32}, "hAppHandle=0x05,uiOptionalExist=1,uiDigestAlgorithms=4,uiDataLen=30,uiHashLen=32,rv=0x02000012"},
      {156, list("SAF_SM2_EncodeSignedData", {H(5), P("c"), U(1), U(2), P("x"), U(1), U(1), P("d"), U(1), P(), U(0)}),
       {5}, {0}, "hAppHandle=0x05,uiSignKeyUsage2,uiDigestAlgorithms=1,uiDerSignedDataLen=0,rv=0x02000012"},
      {196, list("SAF_Config", {U(3), P("v"), U(1)}), {}, {}, "uiSetType=3, uiValLen=1, rv=0x02000012"},
  };
  for (const Case& c : cases) {
    // Every case is rendered with SAR_ObjErr, printed as the hex at the end of each expected line;
    // type 196's line separates its fields with ", ".
    EXPECT_EQ(c.want, adapter_service::log_fields(*find_call(c.api_type), c.request, c.made.data(), c.made.size(),
                                                  c.after.data(), c.after.size(), SAR_ObjErr));
  }
}

TEST_F(ServiceLog, WireGoldenOfThePinRetryCount) {
  // The request and reply bytes of a retry-count query: 10 tries left.
  const std::vector<uint8_t> request = {
      0x00, 0x05, 0x14, 0x00, 0x00, 0x00, 'S',  'A',  'F',  '_',  'G',  'e',  't',  'P',  'i',  'n',  'R',
      'e',  't',  'r',  'y',  'C',  'o',  'u',  'n',  't',  0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0xE0,
      0x5F, 0x41, 0x14, 0x02, 0x0D, 0x00, 0x00, 0x00, 'S',  'M',  '2',  '_',  'C',  'O',  'N',  'T',  'A',
      'I',  'N',  'E',  'R',  0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x07, 0x00, 0x04,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Checks that the table really has the length it was written with.
  ASSERT_EQ(85u, request.size());
  EchoLibrary lib;
  lib.hook = [](const CallRow&, const Slot* a) {
    *static_cast<uint32_t*>(const_cast<void*>(a[4].p)) = 10;
    // Sets the retry count to 10 and succeeds only if the handle arrives as kRemote.
    return uint32_t(a[0].p == reinterpret_cast<void*>(uintptr_t(kRemote)) ? 0 : 1);
  };
  auto session = std::make_shared<service_test::RecordingSession>();
  // A fresh connection state in which kRemote is not registered.
  adapter_service::SessionState state;
  state.peer = self_peer();
  adapter_service::TaskControl& control = adapter_service::TaskControl::instance();
  control.set_library(&lib);
  // Another connection's handle is unknown here.
  control.OnMessage(session, state, 161, request.data(), uint32_t(request.size()));
  ASSERT_EQ(1u, session->sent.size());
  ArgList refused;
  ASSERT_TRUE(ArgCodec::Deserialize(session->sent[0].body.data(), session->sent[0].body.size(), refused));
  // The refusal's rv is its last item.
  EXPECT_EQ(0x02000011u, uint32_t(std::get<int32_t>(refused.back())));
  session->sent.clear();
  // Once kRemote is registered as this connection's app, the same bytes go through.
  state.objects.apps.insert(kRemote);
  control.OnMessage(session, state, 161, request.data(), uint32_t(request.size()));
  const std::vector<uint8_t> reply = {0x00, 0x02, 0x14, 0x00, 0x00, 0x00, 'S',  'A',  'F',  '_',  'G',  'e',
                                      't',  'P',  'i',  'n',  'R',  'e',  't',  'r',  'y',  'C',  'o',  'u',
                                      'n',  't',  0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                                      0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(1u, session->sent.size());
  // The reply goes out as frame type 100, with its body byte for byte as listed.
  EXPECT_EQ(100, session->sent[0].type);
  EXPECT_EQ(reply, session->sent[0].body);

  // A body with no element gets the version text; one that does not decode closes the connection.
  const uint8_t empty_item[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  control.OnMessage(session, state, 161, empty_item, sizeof empty_item);
  ASSERT_EQ(2u, session->sent.size());
  EXPECT_EQ(100, session->sent[1].type);
  EXPECT_EQ(std::string("TAVI VERSION 1.0.2"), std::string(session->sent[1].body.begin(), session->sent[1].body.end()));
  const uint8_t torn[] = {0x14, 0x02, 0x09, 0x00, 0x00, 0x00, 'a'};
  // RequestError is thrown and nothing further is sent.
  EXPECT_THROW(control.OnMessage(session, state, 161, torn, sizeof torn), RequestError);
  EXPECT_EQ(2u, session->sent.size());
  // TaskControl is a single instance, so the library is unset to keep later tests from seeing this
  // one.
  control.set_library(nullptr);
}

}  // namespace

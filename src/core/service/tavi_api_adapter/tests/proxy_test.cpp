// The proxy library as a 64-bit program meets it: loaded from the "64-bit" folder in a child
// process of its own, talking to a fake adapter service that records each request and answers it.
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "fake_adapter.h"
#include "loopback_socket.h"
#include "proxy_fixture.h"
#include "saf_context.h"
#include "velora/xnetwork.h"
#include "velora/xstring.h"
#include "winport/testing.h"

namespace {

using namespace adapter;
using namespace winport_test;
using namespace proxy_test;

// Runs the proxy library in child processes against a fake adapter service, then checks what
// crossed the wire, what the caller got back and what was logged. Each parent TEST writes the
// settings file with the service's port, starts a named WINPORT_TEST_CHILD, waits for its exit
// code, and then inspects frames, connection counts and log text. Golden rows pair the request the
// service must see with the reply it sends and a check that runs in the child. The steps child
// runs a script of calls and meets the parent through marker files in a shared temporary folder,
// so the parent can start or stop services between calls.
const std::string& kLibrary = library_path();

// It is ten bytes long, which is why every request carrying P(kDer) is followed by U(10).
const std::string kDer = "0123456789";  // stands for a certificate; the proxy never looks inside

// Built once and returned by reference, so the parent's expect_goldens and the child's run_goldens
// walk the same rows in the same order. Each row gives the api type, the request the service must
// receive, the reply it sends, and a check run in the child on what the proxy returned.
const std::vector<Golden>& golden_calls() {
  static const std::vector<Golden> calls = {
      {102, list("SAF_GetVersion", {}), list("SAF_GetVersion", {U(0x01000001), rv(0)}),
       [](SafLibrary& s) {
         // Starts at 0 so the check can only pass if the version came from the reply's
         // U(0x01000001).
         SAF_UINT v = 0;
         CHILD_CHECK(s.SAF_GetVersion(&v) == 0 && v == 0x01000001);
         return true;
       }},
      {102, list("SAF_GetVersion", {}), list("SAF_GetVersion", {U(7), rv(0)}),
       [](SafLibrary& s) { return s.SAF_GetVersion(nullptr) == 0; }},
      {103,
       list("SAF_Login", {H(0), U(1), P("SM2_CONTAINER"), U(13), P("8F3kq-91"), U(8), U(0)}),
       list("SAF_Login", {U(9), rv(0x02000401)}),
       [](SafLibrary& s) {
         SAF_UINT remain = 0;
         // The PIN travels in the request as plain bytes; the first TEST checks that it never
         // reaches the log.
         CHILD_CHECK(s.SAF_Login(nullptr, 1, (const uint8_t*)"SM2_CONTAINER", 13, (const uint8_t*)"8F3kq-91", 8,
                                 &remain) == 0x02000401);
         // The 9 comes from the reply's first item, and the call returns the reply's nonzero rv
         // unchanged.
         CHILD_CHECK(remain == 9);
         return true;
       }},
      {104,
       list("SAF_ChangePin", {H(0), U(1), P("C1"), U(2), P("old123"), U(6), P("new456"), U(6), U(5)}),
       list("SAF_ChangePin", {U(10), rv(0)}),
       [](SafLibrary& s) {
         // Starts at 5 to show that the proxy sends the pointee's current value (the request's
         // last U(5)) and then overwrites it with the reply's U(10).
         SAF_UINT remain = 5;
         CHILD_CHECK(s.SAF_ChangePin(nullptr, 1, (const uint8_t*)"C1", 2, (const uint8_t*)"old123", 6,
                                     (const uint8_t*)"new456", 6, &remain) == 0);
         CHILD_CHECK(remain == 10);
         return true;
       }},
      {105, list("SAF_Logout", {H(0), U(1)}), list("SAF_Logout", {rv(0)}),
       [](SafLibrary& s) { return s.SAF_Logout(nullptr, 1) == 0; }},
      {106, list("SAF_GetRootCaCertificateCount", {H(0)}), list("SAF_GetRootCaCertificateCount", {U(3), rv(0)}),
       [](SafLibrary& s) {
         SAF_UINT n = 0;
         CHILD_CHECK(s.SAF_GetRootCaCertificateCount(nullptr, &n) == 0 && n == 3);
         return true;
       }},
      // A length query: no buffer, the length the service reports.
      {107, list("SAF_GetRootCaCertificate", {H(0), U(1), P(), U(0)}),
       list("SAF_GetRootCaCertificate", {NullPtrLength{}, U(512), rv(0)}),
       [](SafLibrary& s) {
         // A null buffer goes out as P() with capacity U(0); the reply's NullPtrLength leaves
         // nothing to copy, so only len changes, to 512.
         SAF_UINT len = 0;
         CHILD_CHECK(s.SAF_GetRootCaCertificate(nullptr, 1, nullptr, &len) == 0 && len == 512);
         return true;
       }},
      // A reply longer than the buffer: the length is reported, only the buffer's room is filled.
      {107, list("SAF_GetRootCaCertificate", {H(0), U(1), P("ABCDEFGHIJKLMNOP"), U(16)}),
       list("SAF_GetRootCaCertificate", {P(std::string(32, 'c')), U(32), rv(0x02000200)}),
       [](SafLibrary& s) {
         // Seventeen bytes with a '!' sentinel at index 16, so any write past the stated 16-byte
         // capacity would show.
         uint8_t buf[17];
         std::memcpy(buf, "ABCDEFGHIJKLMNOP!", 17);
         SAF_UINT len = 16;
         CHILD_CHECK(s.SAF_GetRootCaCertificate(nullptr, 1, buf, &len) == 0x02000200);
         // len reports the full 32 even though only 16 bytes fit.
         CHILD_CHECK(len == 32);
         CHILD_CHECK(std::memcmp(buf, std::string(16, 'c').data(), 16) == 0 && buf[16] == '!');
         return true;
       }},
      {108, list("SAF_GetCaCertificateCount", {H(0)}), list("SAF_GetCaCertificateCount", {U(2), rv(0)}),
       [](SafLibrary& s) {
         SAF_UINT n = 0;
         CHILD_CHECK(s.SAF_GetCaCertificateCount(nullptr, &n) == 0 && n == 2);
         return true;
       }},
      {109, list("SAF_GetCaCertificate", {H(0), U(0), P("########"), U(8)}),
       list("SAF_GetCaCertificate", {P("CACRT"), U(5), rv(0)}),
       [](SafLibrary& s) {
         // The '#' fill is what the request carries (P("########")), and it also proves that bytes
         // past the reply's 5 stay untouched, giving "CACRT###".
         uint8_t buf[8];
         std::memset(buf, '#', 8);
         SAF_UINT len = 8;
         CHILD_CHECK(s.SAF_GetCaCertificate(nullptr, 0, buf, &len) == 0 && len == 5);
         CHILD_CHECK(std::memcmp(buf, "CACRT###", 8) == 0);
         return true;
       }},
      {110, list("SAF_VerifyCertificate", {H(0), P(kDer), U(10)}), list("SAF_VerifyCertificate", {rv(0x02000318)}),
       [](SafLibrary& s) {
         return s.SAF_VerifyCertificate(nullptr, (const uint8_t*)kDer.data(), 10) == 0x02000318;
       }},
      {111, list("SAF_VerifyCertificateByCrl", {H(0), P(kDer), U(10), P("CRL-DER"), U(7)}),
       list("SAF_VerifyCertificateByCrl", {rv(0)}),
       [](SafLibrary& s) {
         return s.SAF_VerifyCertificateByCrl(nullptr, (const uint8_t*)kDer.data(), 10, (const uint8_t*)"CRL-DER",
                                             7) == 0;
       }},
      {112, list("SAF_GetCertificateInfo", {H(0), P(kDer), U(10), U(8), P(), U(1024)}),
       list("SAF_GetCertificateInfo", {NullPtrLength{}, U(65), rv(0)}),
       [](SafLibrary& s) {
         // len starts at 1024 with a null buffer, so the request carries P() and U(1024), and the
         // reply's 65 replaces it.
         SAF_UINT len = 1024;
         CHILD_CHECK(s.SAF_GetCertificateInfo(nullptr, (const uint8_t*)kDer.data(), 10, 8, nullptr, &len) == 0);
         CHILD_CHECK(len == 65);
         return true;
       }},
      {113,
       list("SAF_GetExtTypeInfo", {H(0), P(kDer), U(10), U(28), P("1.2.3"), U(5), P(std::string(20, '.')), U(20)}),
       list("SAF_GetExtTypeInfo", {P("value"), U(5), rv(0)}),
       [](SafLibrary& s) {
         // The 20 '.' bytes are sent as the capacity buffer; after the 5-byte reply, byte 5 must
         // still be '.', which the 6-byte compare with "value." checks.
         uint8_t buf[20];
         std::memset(buf, '.', 20);
         SAF_UINT len = 20;
         CHILD_CHECK(s.SAF_GetExtTypeInfo(nullptr, (const uint8_t*)kDer.data(), 10, 28, (const uint8_t*)"1.2.3", 5,
                                          buf, &len) == 0);
         CHILD_CHECK(len == 5 && std::memcmp(buf, "value.", 6) == 0);
         return true;
       }},
  };
  return calls;
}

// Runs every golden row's check in the child; its exit code is run_goldens's result.
WINPORT_TEST_CHILD(golden_calls) { return run_goldens(golden_calls()); }

TEST(Proxy, ForwardsRequests102To113ByteForByte) {
  expect_goldens(golden_calls(), "golden_calls");
  // The one line a forwarder logs, and never a PIN, even at the most verbose level.
  std::string log = read_file(fake::adapter_log_path());
  // The expected line comes from the row with a null output buffer and a 10-byte certificate.
  EXPECT_NE(std::string::npos, log.find("SAF_GetCertificateInfo not null 10"));
  // Neither the login PIN nor ChangePin's old PIN may appear; the new PIN is not searched for
  // here.
  EXPECT_EQ(std::string::npos, log.find("8F3kq-91"));
  EXPECT_EQ(std::string::npos, log.find("old123"));
}

TEST(Proxy, ExportsTheWholeInterfaceAndNothingElse) {
  std::set<std::string> wanted;
// SAF_EXPORTS expands SAF_NAME once per entry, and SAF_NAME keeps only the name, so wanted holds
// every interface name.
#define SAF_NAME(id, name, parameters, arguments) wanted.insert(#name);
  SAF_EXPORTS(SAF_NAME)
#undef SAF_NAME
  std::set<std::string> defined;
  // nm -D --defined-only lists the dynamic symbols the library defines; comparing whole sets
  // catches both a missing export and an extra one.
  FILE* p = ::popen(("nm -D --defined-only " + kLibrary).c_str(), "r");
  ASSERT_NE(nullptr, p);
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char address[64], type[8], name[400];
    // Lines that do not split into three fields are skipped; the widths keep each field inside its
    // array.
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) defined.insert(name);
  }
  ::pclose(p);
  EXPECT_EQ(wanted, defined);
}

// --- The application context ---

SafAppContextSnapshot context_snapshot(uint32_t users) {
  // Starts zeroed, then one item in each of the two name lists (N1, N2) and `users` entries. Each
  // entry has a 4-byte certificate and a 6-byte container name, matching the "CRTk" and "CONT_k"
  // items initialize_reply appends.
  SafAppContextSnapshot s;
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.header, "TAVI-SAF-CTX", 12);
  s.N1 = 1;
  s.N2 = 1;
  s.certCount = users;
  for (uint32_t k = 0; k < users; ++k) {
    s.certificateLen[k] = 4;
    s.containerNameLen[k] = 6;
    // Alternates 2, 1, 2, ... for k = 0, 1, 2.
    s.keyUsage[k] = 2 - k % 2;
  }
  return s;
}

// The reply order is handle, rv, the snapshot, the N1 and N2 list items, then a certificate and a
// container name per user; the child reads these back out of the block the proxy builds.
ArgList initialize_reply(uint32_t handle, uint32_t users) {
  SafAppContextSnapshot s = context_snapshot(users);
  ArgList l = list("SAF_Initialize", {H(handle), rv(0)});
  ArgCodec::AppendPtrLength(&s, sizeof s, l);
  l.push_back(P("deviceLib1"));
  l.push_back(P("reh_hwj_shzme.cli"));
  for (uint32_t k = 0; k < users; ++k) {
    l.push_back(P("CRT" + std::to_string(k)));
    l.push_back(P("CONT_" + std::to_string(k)));
  }
  return l;
}

// a, b and c hold per-entry lengths and the usage; with 4 and 6 they match the "NEWk" and "NAME_k"
// items enum_reply appends.
SafListSummary certificate_summary(uint32_t count, uint32_t usage) {
  SafListSummary s;
  std::memset(&s, 0, sizeof s);
  s.count = count;
  for (uint32_t i = 0; i < count; ++i) {
    s.a[i] = 4;
    s.b[i] = 6;
    s.c[i] = usage;
  }
  return s;
}

// Unlike initialize_reply, the summary comes before rv, and the items follow rv in pairs.
ArgList enum_reply() {
  SafListSummary s = certificate_summary(2, 1);
  ArgList l{std::string("SAF_EnumCertificates")};
  ArgCodec::AppendPtrLength(&s, sizeof s, l);
  l.push_back(rv(0));
  l.push_back(P("NEW0"));
  l.push_back(P("NAME_0"));
  l.push_back(P("NEW1"));
  l.push_back(P("NAME_1"));
  return l;
}

WINPORT_TEST_CHILD(context_calls) {
  SafLibrary s;
  // Exit 2 means the library did not load, as distinct from a failed check, which exits 1.
  if (!s.load()) return 2;
  auto run = [&]() -> bool {
    SAF_HANDLE app = nullptr;
    // Takes the first queued reply: handle 0x415FE000 and one user.
    CHILD_CHECK(s.SAF_Initialize(&app, "reh_hwj_shzme.cli") == 0);
    CHILD_CHECK(app != nullptr);
    // The handle is the block itself: its user list is read in place, as SOF does.
    const SafAppContext* ctx = static_cast<const SafAppContext*>(app);
    // These values come from context_snapshot(1) and the "CRT0" item, stored with a terminator,
    // hence the 5-byte memcmp.
    CHILD_CHECK(ctx->users.certCount == 1 && ctx->users.certificateLen[0] == 4);
    CHILD_CHECK(std::memcmp(ctx->users.certificate[0], "CRT0", 5) == 0);
    CHILD_CHECK(std::strcmp(ctx->list2[0], "reh_hwj_shzme.cli") == 0);
    SAF_UINT n = 0;
    // The reply's U(1) gives n; the parent checks in frames[1] that the remote handle, not the
    // local block, was sent.
    CHILD_CHECK(s.SAF_GetRootCaCertificateCount(app, &n) == 0 && n == 1);
    UserCertList list;
    std::memset(&list, 0, sizeof list);
    // The enum also refreshes the context's own user list: afterwards the block holds two users
    // and entry 1 is NEW1.
    CHILD_CHECK(s.SAF_EnumCertificates(app, &list) == 0 && list.certCount == 2);
    CHILD_CHECK(ctx->users.certCount == 2 && std::memcmp(ctx->users.certificate[1], "NEW1", 5) == 0);
    list.certificate[1] = nullptr;  // handed back without it: its length goes as 0
    CHILD_CHECK(s.SAF_EnumCertificatesFree(app, &list) == 0);
    CHILD_CHECK(s.SAF_Finalize(app) == 0);
    CHILD_CHECK(s.SAF_GetRootCaCertificateCount(app, &n) == 0);  // H is 0 again
    SAF_HANDLE again = nullptr;
    // The second Initialize is answered with zero users and must yield a block that has no user
    // entries left from the first.
    CHILD_CHECK(s.SAF_Initialize(&again, "reh_hwj_shzme.cli") == 0);
    const SafAppContext* fresh = static_cast<const SafAppContext*>(again);
    CHILD_CHECK(fresh->users.certCount == 0 && fresh->users.certificate[0] == nullptr);
    return true;
  };
  return run() ? 0 : 1;
}

TEST(Proxy, ApplicationContextAndCertificateLists) {
  // Replies are served in order, one per request. Their name element is "x", so the calls succeed
  // only if the proxy does not match the reply's name against the call.
  fake::Adapter service(in_order({initialize_reply(0x415FE000, 1), list("x", {U(1), rv(0)}), enum_reply(),
                                  list("x", {rv(0)}), list("x", {rv(0)}), list("x", {U(1), rv(0)}),
                                  initialize_reply(0x42000000, 0)}));
  fake::write_adapter_ini(service.port());
  ASSERT_EQ(0, run_child("context_calls"));
  auto frames = service.frames();
  // Seven frames for the child's seven calls: initialize, count, enum, free, finalize, count,
  // initialize.
  ASSERT_EQ(7u, frames.size());
  EXPECT_EQ(fake::body_of(list("SAF_Initialize", {P("reh_hwj_shzme.cli")})), frames[0].body);
  EXPECT_EQ(fake::body_of(list("SAF_GetRootCaCertificateCount", {H(0x415FE000)})), frames[1].body);
  EXPECT_EQ(fake::body_of(list("SAF_EnumCertificates", {H(0x415FE000)})), frames[2].body);
  // Expected free request: count 2, lengths 4 and 6, usage 0, with entry 1's certificate length 0
  // because the child nulled that pointer.
  SafListSummary handed_back = certificate_summary(2, 0);
  handed_back.a[1] = 0;
  ArgList free_request = list("SAF_EnumCertificatesFree", {H(0x415FE000)});
  ArgCodec::AppendPtrLength(&handed_back, sizeof handed_back, free_request);
  EXPECT_EQ(fake::body_of(free_request), frames[3].body);
  // Finalize's body is not compared, only its frame type.
  EXPECT_EQ(101, frames[4].type);
  EXPECT_EQ(fake::body_of(list("SAF_GetRootCaCertificateCount", {H(0)})), frames[5].body);
}

// --- The connection ---

// Runs steps in a child: "v" calls SAF_GetVersion and writes "<result> <version>" to the output
// file, "big" writes the result of a 1.5 MiB SAF_VerifyCertificate; "mark:x" and "wait:x" meet the
// parent through files in the given folder; "unload" unloads the library.
WINPORT_TEST_CHILD(steps) {
  // argv[1] is the result file and argv[2] the marks folder, as ProxyConnection::start prepends
  // them; fewer arguments mean a bad spawn.
  if (argc < 3) return 2;
  const std::string out = argv[1], marks = argv[2];
  SafLibrary s;
  if (!s.load()) return 2;
  std::ofstream results(out);
  for (int i = 3; i < argc; ++i) {
    std::string step = argv[i];
    if (step == "v") {
      // A failed call leaves 0xABAB in v, which is why failures read "ffffffff abab" in the
      // parent.
      SAF_UINT v = 0xABAB;
      SAF_UINT r = s.SAF_GetVersion(&v);
      results << std::hex << r << " " << v << std::endl;
    } else if (step == "big") {
      // 3 << 19 is 1,572,864 bytes, more than a 1 MiB body cap allows.
      std::vector<uint8_t> der(3 << 19, 0x30);  // 1.5 MiB
      results << std::hex << s.SAF_VerifyCertificate(nullptr, der.data(), SAF_UINT(der.size())) << std::endl;
    } else if (step.rfind("mark:", 0) == 0) {
      std::ofstream(marks + "/" + step.substr(5)) << "x";
    } else if (step.rfind("wait:", 0) == 0) {
      // Exits 3 if the parent's marker does not appear within 30 s.
      if (!wait_for([&] { return std::filesystem::exists(marks + "/" + step.substr(5)); }, 30000)) return 3;
    } else if (step == "unload") {
      // Unloads only the handle SafLibrary opened; UnloadingTheLibraryClosesTheConnection checks
      // that this alone ends the service's connection.
      dlclose(s.handle);
    }
  }
  return 0;
}

class ProxyConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the folder with mode 0700, hence the chmod that follows.
    char tmpl[] = "/tmp/w24marks-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    marks = tmpl;
    ::chmod(marks.c_str(), 0777);  // a child running as nobody marks here too
    out = marks + "/results";
  }
  // remove_all removes the results file and every marker along with the folder.
  void TearDown() override { std::filesystem::remove_all(marks); }
  // The child's argv becomes out, marks, then the steps: the layout the steps child expects.
  pid_t start(std::vector<std::string> steps) {
    steps.insert(steps.begin(), {out, marks});
    return spawn_child("steps", steps);
  }
  // Empty when the child wrote nothing.
  std::vector<std::string> results() {
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void mark(const std::string& name) { std::ofstream(marks + "/" + name) << "x"; }
  ::testing::AssertionResult marked(const std::string& name) { return winport_test::wait_for_file(marks + "/" + name); }
  // A raw reply frame for SAF_GetVersion with version 0x01000001 and rv 0, answered whatever the
  // request.
  static fake::Action version_reply() {
    fake::Action a;
    a.bytes = fake::reply_frame(list("SAF_GetVersion", {U(0x01000001), rv(0)}));
    return a;
  }
  // marks is the temporary folder shared with the children; out is the results file inside it.
  std::string marks, out;
};

TEST_F(ProxyConnection, NoServiceFailsAtOnceAndTheNextCallConnects) {
  // The test holds this port, but nothing serves it until the Adapter below is started on it.
  const loopback::reserved_port reserved;
  const uint16_t port = reserved.port();
  ASSERT_NE(0, port);
  fake::write_adapter_ini(port);
  pid_t child = start({"v", "mark:first", "wait:up", "v"});
  ASSERT_TRUE(marked("first"));
  // The service starts only after the child's first call has failed and written the "first"
  // marker.
  fake::Adapter service([](const fake::Frame&) { return version_reply(); }, port);
  mark("up");
  ASSERT_EQ(0, wait_child(child));
  // The first call fails at once; the call after "up" connects and succeeds.
  EXPECT_EQ((std::vector<std::string>{"ffffffff abab", "0 1000001"}), results());
  // One connection: the failed attempt never reached this service.
  EXPECT_EQ(1, service.connections());
  // The failure was the connection's: the call channel never logged a request.
  EXPECT_EQ(std::string::npos, read_file(fake::adapter_log_path()).find("ClientSessionControl::Send"));
  // The missing log level was written back with its default.
  EXPECT_NE(std::string::npos, read_file(xstr_get_real_path("{commonappdata}/TAVI/config/tavi_api_adapter.ini"))
                                   .find("log_level"));
}

TEST_F(ProxyConnection, ServiceGoneAfterACallIsNeverReconnected) {
  int served = 0;
  fake::Adapter service([&](const fake::Frame&) {
    fake::Action a = version_reply();
    // The first request is answered normally; from the second request on, the action closes the
    // connection.
    a.close = served++ > 0;
    return a;
  });
  fake::write_adapter_ini(service.port(), "log_level = 0\n");
  // Only the first of three calls succeeds, and the single connection shows that the third call
  // did not reconnect.
  ASSERT_EQ(0, wait_child(start({"v", "v", "v"})));
  EXPECT_EQ((std::vector<std::string>{"0 1000001", "ffffffff abab", "ffffffff abab"}), results());
  EXPECT_EQ(1, service.connections());
  const std::string log = read_file(fake::adapter_log_path());
  EXPECT_NE(std::string::npos, log.find("ClientSessionControl::Send->request api_type = 102"));
  // The disconnect line names the loopback address and the service's port.
  EXPECT_NE(std::string::npos, log.find(" disconnected[127.0.0.1:" + std::to_string(service.port()) + "] \n"));
}

// A service that ends the connection before its first reply refused it (a user it does not
// serve); one that ends it after replying did not.
TEST_F(ProxyConnection, AConnectionEndedBeforeAnyReplyIsReportedAsTheServicesRefusal) {
  // With false, every request closes the connection without an answer; with true, the first
  // request is answered and the second one closes.
  for (bool replied_first : {false, true}) {
    int served = 0;
    fake::Adapter service([&](const fake::Frame&) {
      fake::Action a = version_reply();
      a.close = !replied_first || served++ > 0;
      return a;
    });
    fake::write_adapter_ini(service.port(), "log_level = 0\n");
    ::unlink(fake::adapter_log_path().c_str());
    ASSERT_EQ(0, wait_child(start({"v", "v"})));
    const std::vector<std::string> want = {replied_first ? "0 1000001" : "ffffffff abab", "ffffffff abab"};
    EXPECT_EQ(want, results());
    // The refusal line must appear only when the close came before any reply.
    EXPECT_EQ(replied_first, read_file(fake::adapter_log_path()).find("the service refused this connection") ==
                                 std::string::npos);
  }
}

TEST_F(ProxyConnection, SilentServiceEndsTheCallAtTheRequestTimeout) {
  fake::Adapter service([](const fake::Frame&) { return fake::Action{}; });
  // 300 ms keeps the wait short; the 60 s limit for the child leaves room for both calls.
  fake::write_adapter_ini(service.port(), "request_timeout_ms = 300\n");
  ASSERT_EQ(0, wait_child(start({"v", "v"}), 60000));
  EXPECT_EQ((std::vector<std::string>{"ffffffff abab", "ffffffff abab"}), results());
  // The late reply can never be taken for the next one: the connection was dropped, not reused.
  EXPECT_EQ(1u, service.frames().size());
  // The second call neither reconnects nor sends, so it fails without adding a frame.
  EXPECT_EQ(1, service.connections());
  // The proxy drops the one connection, and the service sees it ended.
  EXPECT_TRUE(wait_for([&] { return service.ended() == 1; }));
}

TEST_F(ProxyConnection, SlowServiceIsWaitedFor) {
  fake::Adapter service([](const fake::Frame&) {
    fake::Action a = version_reply();
    // 300 ms is well inside the 20 s request timeout, so the call must succeed.
    a.delay_ms = 300;
    return a;
  });
  fake::write_adapter_ini(service.port(), "request_timeout_ms = 20000\n");
  ASSERT_EQ(0, wait_child(start({"v"})));
  EXPECT_EQ((std::vector<std::string>{"0 1000001"}), results());
}

TEST_F(ProxyConnection, WrongMagicAndOversizedRepliesFail) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
  } cases[] = {
      {"wrong magic", [] {
         auto f = fake::reply_frame(list("SAF_GetVersion", {U(1), rv(0)}));
         // Overwrites one header byte so the frame's magic no longer matches.
         f[2] = '8';
         return f;
       }()},
      {"a body over the cap", [] {
         // Writes a header for type 100 with an empty body, then overwrites its length field.
         std::vector<uint8_t> f(9 + 64, 0);
         protocol_simple().write(f.data(), 100, nullptr, 0);
         f[5] = 0x01, f[6] = 0x00, f[7] = 0x20, f[8] = 0x00;  // 2 MiB + 1 announced
         return f;
       }()},
      {"a body that does not decode", [] {
         // A body the codec cannot parse; the call must fail rather than use it.
         std::vector<uint8_t> body = {0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01};
         std::vector<uint8_t> f(9 + body.size());
         protocol_simple().write(f.data(), 100, body.data(), uint32_t(body.size()));
         return f;
       }()},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh service whose reply is the case's raw bytes, whatever the request.
    fake::Adapter service([&](const fake::Frame&) { return fake::Action{c.reply}; });
    // A 2 MiB cap, which the announced 2 MiB + 1 exceeds.
    fake::write_adapter_ini(service.port(), "max_body_mib = 2\n");
    ASSERT_EQ(0, wait_child(start({"v"}))) << c.what;
    EXPECT_EQ((std::vector<std::string>{"ffffffff abab"}), results()) << c.what;
  }
}

TEST_F(ProxyConnection, RequestOverTheCapIsNotSentAndTheConnectionStays) {
  fake::Adapter service([](const fake::Frame&) { return version_reply(); });
  fake::write_adapter_ini(service.port(), "max_body_mib = 1\n");
  // The 1.5 MiB request exceeds the 1 MiB cap; its line is just "ffffffff" because "big" writes
  // only the result.
  ASSERT_EQ(0, wait_child(start({"v", "big", "v"})));
  EXPECT_EQ((std::vector<std::string>{"0 1000001", "ffffffff", "0 1000001"}), results());
  // Two frames: only the two version calls reached the service, both over the one connection.
  EXPECT_EQ(2u, service.frames().size());
  EXPECT_EQ(1, service.connections());
}

TEST_F(ProxyConnection, UnloadingTheLibraryClosesTheConnection) {
  fake::Adapter service([](const fake::Frame&) { return version_reply(); });
  fake::write_adapter_ini(service.port());
  pid_t child = start({"v", "unload", "mark:unloaded", "wait:seen"});
  // "unloaded" appears only after dlclose has returned.
  ASSERT_TRUE(marked("unloaded"));
  EXPECT_TRUE(wait_for([&] { return service.ended() == 1; }));  // while the process still runs
  mark("seen");
  EXPECT_EQ(0, wait_child(child));
}

// Listens on the port (argv[1]) as nobody, waiting for data before it accepts when argv[3] is
// "defer"; once the parent marks "done" (folder argv[2]), exits with 0 when no connection brought a
// byte.
WINPORT_TEST_CHILD(foreign_listener) {
  const uint16_t port = uint16_t(std::stoi(argv[1]));
  const std::string marks = argv[2];
  // Exit codes 10 to 13 tell the parent which setup step failed.
  if (!become_nobody()) return 10;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;  // the port is the test's, kept bound by it
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int wait_s = 30;
  // TCP_DEFER_ACCEPT with 30 s holds a connection back from accept until data arrives or the time
  // passes.
  if (argc > 3 && std::string(argv[3]) == "defer" &&
      ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait_s, sizeof wait_s) != 0)
    return 11;
  if (::bind(fd, (sockaddr*)&a, sizeof a) != 0 || ::listen(fd, 4) != 0) return 12;
  std::ofstream(marks + "/listening") << "x";
  // The listener stays up until the parent marks "done", by which time the proxy's call has ended.
  if (!wait_for([&] { return std::filesystem::exists(marks + "/done"); }, 60000)) return 13;
  size_t bytes = 0;
  // The socket is nonblocking, so accept returns -1 once the queue is empty and the loop ends.
  for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ::close(c)) {
    char buf[256];
    // MSG_DONTWAIT reads only bytes already queued; any byte from the proxy makes the exit 1.
    for (ssize_t r; (r = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0;) bytes += size_t(r);
  }
  return bytes == 0 ? 0 : 1;
}

// As nobody: a file (argv[2]) with the text argv[3] ("file"), or a link to argv[3] ("link").
WINPORT_TEST_CHILD(nobody_plants) {
  if (!become_nobody()) return 10;
  const std::string kind = argv[1], path = argv[2];
  // For "link", argv[3] is the link's target and path the link itself.
  if (kind == "link") return ::symlink(argv[3], path.c_str()) == 0 ? 0 : 1;
  std::ofstream(path) << argv[3];
  // 0644 keeps the file readable by root's proxy while nobody owns it.
  return ::chmod(path.c_str(), 0644) == 0 ? 0 : 2;
}

// The shared folders laid out as the installer does, within reach of a second user.
void share_folders() {
  const std::string data = xstr_get_real_path("{commonappdata}/TAVI");
  std::filesystem::create_directories(data + "/config");
  std::filesystem::create_directories(data + "/log");
  // The path down to the data folder gets 0755, while config and log get 01777: anyone can create
  // files there, but the sticky bit keeps users from removing each other's.
  for (const std::string& f : {winport_test::test_root(), winport_test::test_root() + "/ProgramData", data})
    ::chmod(f.c_str(), 0755);
  ::chmod((data + "/config").c_str(), 01777);
  ::chmod((data + "/log").c_str(), 01777);
}

// A nobody_uid() of (uid_t)-1 counts as no such account.
bool have_users() { return ::geteuid() == 0 && nobody_uid() != static_cast<uid_t>(-1); }

TEST_F(ProxyConnection, ServiceOwnedByAnotherUserGetsNoByte) {
  if (!have_users()) GTEST_SKIP() << "needs root to listen as nobody";
  share_folders();
  // A plain listener, and one whose connections show no owner until data arrives.
  for (const char* mode : {"plain", "defer"}) {
    // Markers and results from the previous mode are removed, so each round waits on its own
    // files.
    std::filesystem::remove(marks + "/listening");
    std::filesystem::remove(marks + "/done");
    std::filesystem::remove(out);
    const loopback::reserved_port reserved;
    const uint16_t port = reserved.port();
    ASSERT_NE(0, port);
    fake::write_adapter_ini(port);
    pid_t listener = spawn_child("foreign_listener", {std::to_string(port), marks, mode});
    ASSERT_TRUE(marked("listening"));
    // The proxy's call must fail against a port whose listener belongs to another user.
    ASSERT_EQ(0, wait_child(start({"v"})));
    EXPECT_EQ((std::vector<std::string>{"ffffffff abab"}), results()) << mode;
    mark("done");
    // Exit 0 means the listener received no byte in this mode.
    EXPECT_EQ(0, wait_child(listener)) << mode;
  }
  // The log names the listener's owner by uid.
  EXPECT_NE(std::string::npos, read_file(fake::adapter_log_path()).find("owned by uid 65534"));
}

TEST_F(ProxyConnection, SettingsAndLogOfAnotherUserAreNotUsed) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  share_folders();
  const std::string ini = xstr_get_real_path("{commonappdata}/TAVI/config/tavi_api_adapter.ini");
  const std::string log = fake::adapter_log_path(), secret = winport_test::test_root() + "/secret";
  // Both paths are removed first, so nobody's planted versions are the only ones there.
  std::filesystem::remove(ini);
  std::filesystem::remove(log);
  write_file(secret, "secret");
  ::chmod(secret.c_str(), 0600);
  // The other user's settings send root's calls to its own port; its log link points at root's file.
  const loopback::reserved_port reserved;
  const uint16_t port = reserved.port();
  ASSERT_NE(0, port);
  ASSERT_EQ(0, run_child("nobody_plants", {"file", ini, "[main]\nport = " + std::to_string(port) + "\n"}));
  ASSERT_EQ(0, run_child("nobody_plants", {"link", log, secret}));
  pid_t listener = spawn_child("foreign_listener", {std::to_string(port), marks, "plain"});
  ASSERT_TRUE(marked("listening"));
  ASSERT_EQ(0, wait_child(start({"v"})));
  mark("done");
  EXPECT_EQ(0, wait_child(listener));
  // The link's target keeps its text, so root wrote no log lines through the link.
  EXPECT_EQ("secret", read_file(secret));
  // The planted settings are left as they were: no default was written back into them.
  EXPECT_EQ("[main]\nport = " + std::to_string(port) + "\n", read_file(ini));
  // With the log a link, its lines are not written: the planted link is all there is.
  struct stat st;
  ASSERT_EQ(0, ::lstat(log.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Root's own log in the same place then says why the settings were not used.
  std::filesystem::remove(log);
  // With the link gone, root's proxy creates its own log and records there why the settings were
  // skipped.
  ASSERT_EQ(0, wait_child(start({"v"})));
  EXPECT_NE(std::string::npos, read_file(log).find("tavi_api_adapter.ini: owned by uid 65534")) << read_file(log);
  std::filesystem::remove(ini);
}

// Threads of one process share the connection one call at a time.
WINPORT_TEST_CHILD(threaded_calls) {
  SafLibrary s;
  if (!s.load()) return 2;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads of 25 calls each give the 100 frames the parent expects.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        SAF_UINT v = 0;
        // Any failure or wrong version counts, so a reply taken by the wrong thread would show
        // here.
        if (s.SAF_GetVersion(&v) != 0 || v != 0x01000001) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  return failures == 0 ? 0 : 1;
}

TEST_F(ProxyConnection, ConcurrentCallsDoNotInterleave) {
  fake::Adapter service([](const fake::Frame& f) {
    ArgList request;
    // A body that decodes to exactly one element is a whole GetVersion request; anything else gets
    // no reply, so mixed bytes would make a call time out.
    bool whole = ArgCodec::Deserialize(f.body.data(), f.body.size(), request) && request.size() == 1;
    return whole ? version_reply() : fake::Action{};
  });
  fake::write_adapter_ini(service.port(), "request_timeout_ms = 20000\n");
  ASSERT_EQ(0, run_child("threaded_calls", {}, {}, 60000));
  EXPECT_EQ(100u, service.frames().size());
  // All 100 calls went over one connection.
  EXPECT_EQ(1, service.connections());
}

}  // namespace

// The application: the exported names, the context block and its handle, every handle check,
// the lists, the device, PINs and the key-wide login.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "app.h"
#include "exported_names.h"
#include "installer/installer.h"
#include "saf_context.h"
#include "saf_fixture.h"

namespace {

using namespace saf_test;

const std::string kLibrary = std::string(TAVI_LIB32_DIR) + "/libtavi_client_saf.so";

TEST(SafLibrary, ExportsTheWholeInterfaceAndNothingElse) {
  std::set<std::string> wanted;
#define SAF_NAME(id, name, parameters, arguments) wanted.insert(#name);
  SAF_EXPORTS(SAF_NAME)
#undef SAF_NAME
  ASSERT_EQ(wanted.size(), 97u);
  EXPECT_EQ(wanted, exported_names::of(kLibrary));
}

class SafApp : public SafTest {};

TEST_F(SafApp, ContextBlockDescribesTheApplicationAndTheKey) {
  key("dual", "DU1");
  open();
  ASSERT_NE(app_, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(app_), uintptr_t(1) << 32);
  const auto* c = static_cast<const SafAppContext*>(app_);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->header), 12), "TAVI-SAF-CTX");
  EXPECT_EQ(c->header[12], 1);
  EXPECT_EQ(c->A, 0x01000001u);
  ASSERT_EQ(c->N1, 2u);
  EXPECT_STREQ(c->list1[0], "libtavi_dal_vkey.so");
  EXPECT_STREQ(c->list1[1], "libother.so");
  ASSERT_EQ(c->N2, 1u);
  EXPECT_STREQ(c->list2[0], kCfg);
  EXPECT_STREQ(reinterpret_cast<const char*>(c->field), "DU1");
  EXPECT_EQ(c->B, 3u);
  EXPECT_EQ(c->C, 0u);
  // The key's certificates, containers in row order, exchange certificate first; read in place.
  const struct {
    const char *container, *cert;
    uint32_t usage, alg;
  } want[] = {{"RSA_2048_CONTAINER", "rsa2048_enc", 1, 10},
              {"RSA_2048_CONTAINER", "rsa2048_sig", 2, 10},
              {"SM2_CONTAINER", "sm2_enc", 1, 40},
              {"SM2_CONTAINER", "sm2_sig", 2, 40}};
  ASSERT_EQ(c->users.certCount, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    bytes der(c->users.certificate[i], c->users.certificate[i] + c->users.certificateLen[i]);
    EXPECT_EQ(der, vkey_fixture::read(std::string(want[i].cert) + ".der")) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c->users.containerName[i]), c->users.containerNameLen[i]),
              want[i].container);
    EXPECT_EQ(c->users.keyUsage[i], want[i].usage);
    EXPECT_EQ(c->auxValue[i], want[i].alg);
  }
  // The snapshot the adapter service sends carries the same.
  SafAppContextSnapshot s = saf::pack_snapshot(*c);
  EXPECT_EQ(s.certCount, 4u);
  EXPECT_EQ(s.B, 3u);
  EXPECT_EQ(SAF_Finalize(app_), SAR_OK);
  EXPECT_EQ(SAF_Finalize(app_), SAR_NotInitializeErr);  // closed handles are unknown
  app_ = nullptr;
}

TEST_F(SafApp, ConfigurationNameIsBareAndTheFileMustParse) {
  winport_test::write_file(config_dir() + "/broken.cli", "<config><rootCANum>1</rootCANum>");
  winport_test::write_file(config_dir() + "/other.cli", "<?xml version=\"1.0\"?><settings/>");
  for (const char* name : {"", ".", "..", "../config/reh_hwj_shzme.cli", "sub/reh_hwj_shzme.cli",
                           "sub\\reh_hwj_shzme.cli", "missing.cli", "broken.cli", "other.cli"}) {
    SAF_HANDLE h = reinterpret_cast<SAF_HANDLE>(0x1234);
    EXPECT_EQ(SAF_Initialize(&h, name), SAR_FileErr) << name;
    EXPECT_EQ(h, reinterpret_cast<SAF_HANDLE>(0x1234)) << name;  // left alone on failure
  }
  EXPECT_EQ(SAF_Initialize(nullptr, kCfg), SAR_IndataErr);
  // Without a key the application opens with an empty list.
  open();
  EXPECT_EQ(static_cast<SafAppContext*>(app_)->users.certCount, 0u);
}

// The file the installer writes is the one the library reads.
TEST_F(SafApp, ReadsTheConfigurationTheInstallerWrites) {
  tavi::installer::options opt;
  for (const char* ca : {"ca_public1", "ca_certora"}) {
    bytes der = vkey_fixture::read(std::string(ca) + ".der");
    opt.saf_root_cas.emplace_back(der.begin(), der.end());
  }
  bytes ca = vkey_fixture::read("ca_norvale.der");
  opt.saf_cas = {std::string(ca.begin(), ca.end())};
  opt.saf_device_libs = {"libtavi_dal_vkey.so"};
  tavi::installer::context ctx(opt);
  ASSERT_TRUE(tavi::installer::install_saf_config(ctx)) << ctx.error();
  open();
  const auto* c = static_cast<const SafAppContext*>(app_);
  EXPECT_EQ(c->B, 2u);
  EXPECT_EQ(c->C, 1u);
  ASSERT_EQ(c->N1, 1u);
  EXPECT_STREQ(c->list1[0], "libtavi_dal_vkey.so");
  bytes der = vkey_fixture::read("rsa2048_sig.der");
  EXPECT_EQ(SAF_VerifyCertificate(app_, der.data(), SAF_UINT(der.size())), SAR_OK);
}

// The mapper the tests put in: MAP_32BIT always fails, and optionally every other address is high.
bool g_all_high = false;
void* refusing_mapper(void* hint, size_t length, bool low) {
  if (low) return MAP_FAILED;
  return ::mmap(g_all_high ? nullptr : hint, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

TEST_F(SafApp, ContextBelow4GiBWithoutMap32bit) {
  tavi_saf::set_mapper(refusing_mapper);
  g_all_high = false;
  open();
  EXPECT_NE(app_, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(app_) + sizeof(SafAppContext), uintptr_t(1) << 32);
  // No address below 4 GiB at all: a memory failure, and the caller's variable stays.
  g_all_high = true;
  SAF_HANDLE h = nullptr;
  EXPECT_EQ(SAF_Initialize(&h, kCfg), SAR_MemoryErr);
  EXPECT_EQ(h, nullptr);
  tavi_saf::set_mapper(nullptr);
}

// Calls an export with `h` as its first argument and zero or null for every other one.
template <class... A, size_t... I>
SAF_UINT call_with(SAF_UINT (*f)(A...), SAF_HANDLE h, std::index_sequence<I...>) {
  auto arg = [h](auto zero, size_t i) -> decltype(zero) {
    if constexpr (std::is_same_v<decltype(zero), SAF_HANDLE>) return i == 0 ? h : nullptr;
    else return zero;
  };
  return f(arg(A{}, I)...);
}
template <class... A>
SAF_UINT call_with(SAF_UINT (*f)(A...), SAF_HANDLE h) {
  return call_with(f, h, std::index_sequence_for<A...>{});
}

struct handle_export {
  std::string name;
  bool app;  // the application handle, else an object handle
  std::function<SAF_UINT(SAF_HANDLE)> call;
};

// Every export whose first parameter is a handle.
std::vector<handle_export> handle_exports() {
  std::vector<handle_export> out;
#define SAF_HANDLE_EXPORT(id, name, parameters, arguments)                                            \
  {                                                                                                   \
    std::string args = #arguments;                                                                    \
    bool app = args.rfind("(hAppHandle", 0) == 0;                                                     \
    bool object = args.rfind("(h", 0) == 0 && !app;                                                   \
    if (app || object) out.push_back({#name, app, [](SAF_HANDLE h) { return call_with(&::name, h); }}); \
  }
  SAF_EXPORTS(SAF_HANDLE_EXPORT)
#undef SAF_HANDLE_EXPORT
  return out;
}

TEST_F(SafApp, EveryHandleIsCheckedBeforeUse) {
  key("sm2", "HX1");
  open();
  auto exports = handle_exports();
  EXPECT_EQ(exports.size(), 73u);  // 55 with the application handle, 18 with an object handle
  // A random value, a closed application, and memory that is not a context: never used.
  SAF_HANDLE closed = nullptr;
  ASSERT_EQ(SAF_Initialize(&closed, kCfg), SAR_OK);
  ASSERT_EQ(SAF_Finalize(closed), SAR_OK);
  std::vector<uint8_t> not_a_context(sizeof(SafAppContext), 0xA5);
  for (SAF_HANDLE bogus : {reinterpret_cast<SAF_HANDLE>(0x41414000), closed, static_cast<SAF_HANDLE>(not_a_context.data()),
                           static_cast<SAF_HANDLE>(nullptr), reinterpret_cast<SAF_HANDLE>(0x20010005)})
    for (const auto& e : exports) EXPECT_EQ(e.call(bogus), e.app ? SAR_NotInitializeErr : SAR_ObjErr) << e.name;
  // An object handle is no application handle, and the other way round.
  SAF_HANDLE b64 = nullptr;
  ASSERT_EQ(SAF_Base64_CreateBase64Obj(&b64), SAR_OK);
  EXPECT_EQ(SAF_GetRootCaCertificateCount(b64, nullptr), SAR_NotInitializeErr);
  EXPECT_EQ(SAF_DestroyHashObj(b64), SAR_ObjErr);
  EXPECT_EQ(SAF_Base64_DestroyBase64Obj(app_), SAR_ObjErr);
  EXPECT_EQ(SAF_Base64_DestroyBase64Obj(b64), SAR_OK);
  EXPECT_EQ(SAF_Base64_DestroyBase64Obj(b64), SAR_ObjErr);
}

// Controls and set types are not supported: after the handle check, whatever the arguments.
TEST_F(SafApp, ControlAndConfigAnswerNotSupported) {
  open();
  EXPECT_EQ(SAF_Ext_Control(app_, u8("C"), 1, u8("log"), 3, u8("on"), 2), SAR_NotSupportYetErr);
  EXPECT_EQ(SAF_Ext_Control(nullptr, u8("C"), 1, u8("log"), 3, u8("on"), 2), SAR_NotInitializeErr);
  for (SAF_UINT type : {0u, 1u, 7u}) EXPECT_EQ(SAF_Config(type, u8("1"), 1), SAR_NotSupportYetErr) << type;
}

TEST_F(SafApp, ListsFollowThePresentKey) {
  key("dual", "LS1");
  open();
  UserCertList users;
  ASSERT_EQ(SAF_EnumCertificates(app_, &users), SAR_OK);
  EXPECT_EQ(users.certCount, 4u);
  EXPECT_EQ(users.certificate[3], static_cast<SafAppContext*>(app_)->users.certificate[3]);  // owned by the app
  EXPECT_EQ(users.containerName[0][users.containerNameLen[0]], 0);                           // terminated anyway
  ContainerInfoList containers;
  ASSERT_EQ(SAF_EnumKeyContainerInfo(app_, &containers), SAR_OK);
  ASSERT_EQ(containers.containerCount, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(containers.containerName[1]), containers.containerNameLen[1]),
            "SM2_CONTAINER");
  EXPECT_EQ(containers.keyUsage[0], 3u);
  EXPECT_EQ(containers.auxValue[0], 10u);
  EXPECT_EQ(containers.auxValue[1], 40u);
  EXPECT_EQ(SAF_EnumCertificatesFree(app_, &users), SAR_OK);
  EXPECT_EQ(SAF_EnumKeyContainerInfoFree(app_, &containers), SAR_OK);
  EXPECT_EQ(SAF_EnumCertificates(app_, nullptr), SAR_IndataErr);
  // A removed key empties the list, in the caller's copy and in the context.
  ASSERT_TRUE(vkey_fixture::remove("LS1"));
  ASSERT_EQ(SAF_EnumCertificates(app_, &users), SAR_OK);
  EXPECT_EQ(users.certCount, 0u);
  EXPECT_EQ(static_cast<SafAppContext*>(app_)->users.certCount, 0u);
  // Another key inserted later is seen at the next call.
  key("sm2", "LS2");
  ASSERT_EQ(SAF_EnumCertificates(app_, &users), SAR_OK);
  EXPECT_EQ(users.certCount, 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<SafAppContext*>(app_)->field), "LS2");
}

TEST_F(SafApp, DeviceInformationAndTheListOfKeys) {
  key("rsa2048", "DV1");
  key("sm2", "DV2");
  open();
  SAF_DEVINFO info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SAF_GetDeviceInfo(app_, u8("RSA_2048_CONTAINER"), 18, &info), SAR_OK);
  EXPECT_STREQ(info.SerialNumber, "DV1");  // the first present key
  EXPECT_STREQ(info.Manufacturer, "VKEY");
  EXPECT_EQ(info.HWVersion.major, 2);
  EXPECT_EQ(info.HWVersion.minor, 10);
  EXPECT_EQ(info.TotalSpace, 1u << 20);
  EXPECT_LT(info.FreeSpace, info.TotalSpace);
  EXPECT_EQ(info.AlgHashCap, 7u);
  EXPECT_EQ(info.Reserved[0], 0);
  EXPECT_EQ(SAF_GetDeviceInfo(app_, u8("SM2_CONTAINER"), 13, &info), SAR_NotFoundErr);  // not on DV1
  EXPECT_EQ(SAF_GetDeviceInfo(app_, u8("RSA_2048_CONTAINER"), 18, nullptr), SAR_IndataErr);
  uint8_t list[64];
  SAF_UINT n = sizeof list;
  ASSERT_EQ(SAF_Ext_EnumDevice(app_, list, &n), SAR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list), n), "DV1,VKEY;DV2,VKEY");
  ASSERT_TRUE(vkey_fixture::remove("DV1"));
  ASSERT_TRUE(vkey_fixture::remove("DV2"));
  EXPECT_EQ(SAF_GetDeviceInfo(app_, u8("RSA_2048_CONTAINER"), 18, &info), SAR_NoKeyErr);
  n = sizeof list;
  ASSERT_EQ(SAF_Ext_EnumDevice(app_, list, &n), SAR_OK);
  EXPECT_EQ(n, 0u);
}

// The key's own counter: a wrong PIN costs one try, the right one restores them.
TEST_F(SafApp, WrongThenRightPinMovesTheKeysCounter) {
  key("sm2", "PN1");
  open();
  SAF_ULONG count = 0;
  ASSERT_EQ(SAF_GetPinRetryCount(app_, u8("SM2_CONTAINER"), 13, 1, &count), SAR_OK);
  EXPECT_EQ(count, 10u);
  // The count is the key's, asked through one of its containers: another name is not found.
  count = 77;
  EXPECT_EQ(SAF_GetPinRetryCount(app_, u8("NO_SUCH_CONTAINER"), 17, 1, &count), SAR_NotFoundErr);
  EXPECT_EQ(SAF_GetPinRetryCount(app_, nullptr, 0, 1, &count), SAR_NotFoundErr);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(SAF_Ext_isLogin(app_, u8("SM2_CONTAINER"), 13, 1), SAR_NotLoginErr);
  SAF_UINT remain = 77;
  EXPECT_EQ(SAF_Login(app_, 1, u8("SM2_CONTAINER"), 13, u8("00000000"), 8, &remain), SAR_PinErr);
  EXPECT_EQ(remain, 9u);
  ASSERT_EQ(SAF_GetPinRetryCount(app_, u8("SM2_CONTAINER"), 13, 1, &count), SAR_OK);
  EXPECT_EQ(count, 9u);
  vkey::key k;
  vkey::pin_state ps;
  ASSERT_EQ(k.bind("PN1", 0), vkey::k_ok);
  ASSERT_EQ(k.pin_info(vkey::pin_user, ps), vkey::k_ok);
  EXPECT_EQ(ps.remaining, 9);  // the key's own counter
  EXPECT_EQ(SAF_Login(app_, 1, u8("SM2_CONTAINER"), 13, u8(vkey_fixture::kUserPin), 8, &remain), SAR_OK);
  EXPECT_EQ(remain, 10u);
  ASSERT_EQ(SAF_GetPinRetryCount(app_, u8("SM2_CONTAINER"), 13, 1, &count), SAR_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(SAF_Ext_isLogin(app_, u8("ANY"), 3, 1), SAR_OK);  // the container does not matter
  EXPECT_EQ(SAF_Logout(app_, 1), SAR_OK);
  EXPECT_EQ(SAF_Ext_isLogin(app_, u8("SM2_CONTAINER"), 13, 1), SAR_NotLoginErr);
  // The SO PIN is user type 0; other types are not supported.
  EXPECT_EQ(SAF_Login(app_, 0, nullptr, 0, u8(vkey_fixture::kSoPin), 8, &remain), SAR_OK);
  EXPECT_EQ(SAF_Login(app_, 2, nullptr, 0, u8(vkey_fixture::kSoPin), 8, &remain), SAR_NotSupportYetErr);
  // Locking: the last wrong try gives 0 tries, and then the right PIN is refused too.
  ASSERT_EQ(k.set_pin_counters(vkey::pin_user, 10, 1), vkey::k_ok);
  EXPECT_EQ(SAF_Login(app_, 1, nullptr, 0, u8("00000000"), 8, &remain), SAR_PinLockedErr);
  EXPECT_EQ(remain, 0u);
  EXPECT_EQ(SAF_Login(app_, 1, nullptr, 0, u8(vkey_fixture::kUserPin), 8, &remain), SAR_PinLockedErr);
  EXPECT_EQ(remain, 0u);
}

TEST_F(SafApp, PinChangeChecksTheRulesFirstThenTheOldPin) {
  key("rsa2048", "PC1");
  open();
  SAF_UINT remain = 0;
  const char* fresh = "Qz7pin-Fresh";
  EXPECT_EQ(SAF_ChangePin(app_, 1, nullptr, 0, u8("00000000"), 8, u8("123"), 3, &remain), SAR_IndataErr);
  SAF_ULONG count = 0;
  ASSERT_EQ(SAF_GetPinRetryCount(app_, u8("RSA_2048_CONTAINER"), 18, 1, &count), SAR_OK);
  EXPECT_EQ(count, 10u);  // a broken rule costs no try
  EXPECT_EQ(SAF_ChangePin(app_, 1, nullptr, 0, u8("00000000"), 8, u8(fresh), ulen(fresh), &remain), SAR_PinErr);
  EXPECT_EQ(remain, 9u);
  EXPECT_EQ(SAF_ChangePin(app_, 1, nullptr, 0, u8(vkey_fixture::kUserPin), 8, u8(fresh), ulen(fresh), &remain),
            SAR_OK);
  EXPECT_EQ(SAF_Ext_isLogin(app_, nullptr, 0, 1), SAR_OK);
  EXPECT_EQ(login(), SAR_PinErr);
  EXPECT_EQ(login(fresh), SAR_OK);
  // No PIN reaches any file of the machine: store, journal, logs.
  std::vector<std::string> files;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name, path = dir + "/" + n;
      struct stat st;
      if (n == "." || n == ".." || ::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) walk(path);
      else if (S_ISREG(st.st_mode)) files.push_back(path);
    }
    ::closedir(d);
  };
  walk(winport_test::test_root());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    std::string data = winport_test::read_file(f);
    EXPECT_EQ(data.find(fresh), std::string::npos) << f;
    EXPECT_EQ(data.find(vkey_fixture::kUserPin), std::string::npos) << f;
  }
  bool journaled = false;
  for (const auto& e : journal_of("PC1")) journaled = journaled || e.op == "SAF_ChangePin";
  EXPECT_TRUE(journaled);
}

// The login belongs to the key for its insertion: another process sees it, a new insertion ends it.
WINPORT_TEST_CHILD(is_logged_in) {
  SAF_HANDLE h = nullptr;
  if (SAF_Initialize(&h, kCfg) != SAR_OK) return 2;
  SAF_UINT rv = SAF_Ext_isLogin(h, u8("SM2_CONTAINER"), 13, 1);
  SAF_Finalize(h);
  return rv == SAR_OK ? 0 : rv == SAR_NotLoginErr ? 1 : 3;
}

TEST_F(SafApp, LoginIsKeyWideForOneInsertion) {
  key("sm2", "KW1");
  open();
  EXPECT_EQ(winport_test::run_child("is_logged_in"), 1);
  ASSERT_EQ(login(), SAR_OK);
  EXPECT_EQ(winport_test::run_child("is_logged_in"), 0);
  ASSERT_TRUE(vkey_fixture::remove("KW1"));
  EXPECT_EQ(SAF_Ext_isLogin(app_, nullptr, 0, 1), SAR_NoKeyErr);
  ASSERT_TRUE(vkey_fixture::insert("KW1"));
  EXPECT_EQ(SAF_Ext_isLogin(app_, nullptr, 0, 1), SAR_NotLoginErr);
  EXPECT_EQ(winport_test::run_child("is_logged_in"), 1);
}

TEST_F(SafApp, ScriptedFaultsOfTheKeyReachTheCalls) {
  key("sm2", "FT1");
  open();
  ASSERT_TRUE(vkey_fixture::add_fault("FT1", {"--face", "saf", "--op", "SAF_Ext_isLogin", "--action", "fail",
                                              "--arg", std::to_string(SAR_UnknownErr)}));
  EXPECT_EQ(SAF_Ext_isLogin(app_, nullptr, 0, 1), SAR_UnknownErr);
  EXPECT_EQ(SAF_Ext_isLogin(app_, nullptr, 0, 1), SAR_NotLoginErr);  // once
  ASSERT_TRUE(vkey_fixture::add_fault("FT1", {"--face", "saf", "--op", "SAF_Login", "--action", "remove"}));
  EXPECT_EQ(login(), SAR_NoKeyErr);
}

// A call waiting for the application's lock while SAF_Finalize closes the application finds the
// handle unknown once it has the lock: it makes nothing that would outlive the application.
TEST_F(SafApp, ACallWaitingWhileTheApplicationClosesFindsItUnknown) {
  key("dual", "FZ1");
  SAF_HANDLE app = open();
  ASSERT_EQ(login(), SAR_OK);
  const std::string fifo = winport_test::test_root() + "/finalize.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SAF_UINT signed_rv = 1, finalize_rv = 1, create_rv = 0;
  SAF_HANDLE obj = nullptr;
  std::atomic<pid_t> finalizer{0}, creator{0};
  // The signature holds the application's lock while it reads the FIFO.
  std::thread signer([&] {
    uint8_t sig[512];
    SAF_UINT n = sizeof sig;
    signed_rv = SAF_RsaSignFile(app, u8("RSA_2048_CONTAINER"), 18, 4, fifo.c_str(), sig, &n);
  });
  int w = -1;  // opens once the signature has opened the FIFO
  winport_test::wait_for([&] { return (w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60000);
  std::thread finalize([&] {
    finalizer = winport_test::this_thread_id();
    finalize_rv = SAF_Finalize(app);
  });
  const bool finalize_waits = winport_test::wait_for([&] { return finalizer != 0; }) &&
                              winport_test::wait_for_blocked(finalizer, {SYS_futex}, 60000);
  std::thread create([&] {
    creator = winport_test::this_thread_id();
    create_rv = SAF_CreateSymmKeyObj(app, &obj, u8("SM2_CONTAINER"), 13, nullptr, 0, 1, 0x401);
  });
  const bool create_waits = winport_test::wait_for([&] { return creator != 0; }) &&
                            winport_test::wait_for_blocked(creator, {SYS_futex}, 60000);
  // The signature ends; the lock goes to SAF_Finalize, which waited first, then to the creation.
  if (w >= 0) {
    EXPECT_EQ(::write(w, "data", 4), 4);
    ::close(w);
  }
  signer.join();
  finalize.join();
  create.join();
  app_ = nullptr;
  ::unlink(fifo.c_str());
  ASSERT_GE(w, 0);
  ASSERT_TRUE(finalize_waits);
  ASSERT_TRUE(create_waits);
  EXPECT_EQ(signed_rv, SAR_OK);
  EXPECT_EQ(finalize_rv, SAR_OK);
  EXPECT_EQ(create_rv, SAR_NotInitializeErr);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(SAF_DestroySymmKeyObj(obj), SAR_ObjErr);
}

TEST_F(SafApp, ConfiguredCaCertificates) {
  config_spec spec;
  spec.roots = {"ca_public1", "ca_certora"};
  spec.cas = {"ca_norvale"};
  write_config(spec);
  open();
  SAF_UINT count = 0;
  ASSERT_EQ(SAF_GetRootCaCertificateCount(app_, &count), SAR_OK);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(SAF_GetCaCertificateCount(app_, &count), SAR_OK);
  EXPECT_EQ(count, 1u);
  bytes buf(4096);
  SAF_UINT n = SAF_UINT(buf.size());
  ASSERT_EQ(SAF_GetRootCaCertificate(app_, 1, buf.data(), &n), SAR_OK);
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + n), vkey_fixture::read("ca_certora.der"));
  n = SAF_UINT(buf.size());
  ASSERT_EQ(SAF_GetCaCertificate(app_, 0, buf.data(), &n), SAR_OK);
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + n), vkey_fixture::read("ca_norvale.der"));
  EXPECT_EQ(SAF_GetRootCaCertificate(app_, 2, buf.data(), &n), SAR_NotFoundErr);
  EXPECT_EQ(SAF_GetRootCaCertificateCount(app_, nullptr), SAR_IndataErr);
}

TEST(SafVersion, VersionWord) {
  SAF_UINT v = 0;
  EXPECT_EQ(SAF_GetVersion(&v), SAR_OK);
  EXPECT_EQ(v, 0x01000001u);
  EXPECT_EQ(SAF_GetVersion(nullptr), SAR_IndataErr);
}

}  // namespace

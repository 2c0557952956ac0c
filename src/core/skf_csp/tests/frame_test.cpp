// The frame of the SKF interface: the export list, the fixed list of WindowsCSP, the log, the
// device lock across processes, PINs, handles and the tracked allocator.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>

#include "skf_fixture.h"
#include "skf_internal.h"

using namespace skf;
using namespace skf_test;

namespace {

// The export test compares a set built from this list with the library's exports. Adding or
// dropping an export means editing this list, and a duplicate entry would shrink the set below 87
// and trip the size assert.
const char* const kExports[] = {
    "SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent", "SKF_EnumDev", "SKF_ConnectDev", "SKF_DisConnectDev",
    "SKF_GetDevState", "SKF_SetLabel", "SKF_GetDevInfo", "SKF_LockDev", "SKF_UnlockDev", "SKF_Transmit",
    "SKF_TAVI_Format", "SKF_ChangeDevAuthKey", "SKF_DevAuth", "SKF_ChangePIN", "SKF_GetPINInfo", "SKF_VerifyPIN",
    "SKF_MultiVerifyPIN", "SKF_UnblockPIN", "SKF_ClearSecureState", "SKF_GetSecureState", "SKF_CreateApplication",
    "SKF_EnumApplication", "SKF_DeleteApplication", "SKF_OpenApplication", "SKF_CloseApplication", "SKF_CreateFile",
    "SKF_DeleteFile", "SKF_EnumFiles", "SKF_GetFileInfo", "SKF_ReadFile", "SKF_WriteFile", "SKF_ReadLabel",
    "SKF_ReadUsrDataFile", "SKF_WriteUsrDataFile", "SKF_CreateContainer", "SKF_DeleteContainer", "SKF_OpenContainer",
    "SKF_CloseContainer", "SKF_EnumContainer", "SKF_GetContainerType", "SKF_ImportCertificate",
    "SKF_ExportCertificate", "SKF_Ext_SetContainerOption", "SKF_GenRandom", "SKF_GenExtRSAKey", "SKF_GenRSAKeyPair",
    "SKF_ImportRSAKeyPair", "SKF_RSASignData", "SKF_RSAVerify", "SKF_RSADecrypt", "SKF_RSAExportSessionKey",
    "SKF_ExtRSAPubKeyOperation", "SKF_ExtRSAPriKeyOperation", "SKF_GenECCKeyPair", "SKF_ImportECCKeyPair",
    "SKF_ECCSignData", "SKF_ECCVerify", "SKF_ECCExportSessionKey", "SKF_ECCDecrypt", "SKF_ExtECCEncrypt",
    "SKF_ExtECCDecrypt", "SKF_ExtECCSign", "SKF_ExtECCVerify", "SKF_GenerateAgreementDataWithECC",
    "SKF_GenerateAgreementDataAndKeyWithECC", "SKF_GenerateKeyWithECC", "SKF_ExportPublicKey",
    "SKF_ImportSessionKey", "SKF_SetSymmKey", "SKF_EncryptInit", "SKF_Encrypt", "SKF_EncryptUpdate",
    "SKF_EncryptFinal", "SKF_DecryptInit", "SKF_Decrypt", "SKF_DecryptUpdate", "SKF_DecryptFinal", "SKF_DigestInit",
    "SKF_Digest", "SKF_DigestUpdate", "SKF_DigestFinal", "SKF_MacInit", "SKF_Mac", "SKF_MacUpdate", "SKF_MacFinal",
    "SKF_CloseHandle",
};

// Names of the functions and objects a shared library defines in its dynamic symbol table.
std::set<std::string> defined_exports(const std::string& path) {
  std::set<std::string> out;
  // Any failure to open, stat or map returns an empty set, so the caller's equality check fails
  // instead of crashing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return out;
  // The descriptor is closed right after mmap, because a POSIX mapping stays valid after its
  // descriptor is closed.
  auto* base = static_cast<const char*>(::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0));
  ::close(fd);
  if (base == MAP_FAILED) return out;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    // sh_link of the dynamic symbol section indexes its string table, where st_name offsets point.
    const char* names = base + sh[sh[i].sh_link].sh_offset;
    const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
      int bind = ELF64_ST_BIND(sym[k].st_info);
      // Only symbols defined in this library are kept: not SHN_UNDEF, and bound global or weak.
      // Imports and local symbols are therefore excluded.
      if (sym[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK)) out.insert(names + sym[k].st_name);
    }
  }
  ::munmap(const_cast<char*>(base), static_cast<size_t>(st.st_size));
  return out;
}

// Adds nothing to SkfTest.
class Frame : public SkfTest {};

}  // namespace

TEST(SkfExports, TheLibraryExportsExactlyThe87Functions) {
  std::string path = winport_test::build_lib_dir() + "/libtavi_skf_csp.so";
  std::set<std::string> expected(std::begin(kExports), std::end(kExports));
  ASSERT_EQ(87u, expected.size());
  EXPECT_EQ(expected, defined_exports(path));
  // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than on
  // first call. RTLD_LOCAL keeps this copy's symbols out of the global namespace.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : kExports) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // The library's own state is its own: the fixed list answers through the loaded copy.
  auto enum_dev = reinterpret_cast<ULONG (*)(BOOL, LPSTR, ULONG*)>(dlsym(lib, "SKF_EnumDev"));
  ULONG size = 0;
  // With FALSE the fixed list is answered without a scan: "WindowsCSP" plus two NULs, 12 bytes.
  ASSERT_EQ(SAR_OK, enum_dev(FALSE, nullptr, &size));
  EXPECT_EQ(12u, size);
  dlclose(lib);
}

TEST_F(Frame, WindowsCspListAndTheLogLine) {
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, SKF_EnumDev(FALSE, nullptr, &size));
  EXPECT_EQ(12u, size);
  char list[16];
  std::memset(list, 'x', sizeof list);
  // A size of exactly 12 suffices. Byte 12 still holding 'x' proves nothing is written past the
  // list.
  size = 12;
  ASSERT_EQ(SAR_OK, SKF_EnumDev(FALSE, list, &size));
  EXPECT_EQ(std::string("WindowsCSP\0\0", 12), std::string(list, 12));
  EXPECT_EQ('x', list[12]);
  size = 11;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumDev(FALSE, list, &size));
  EXPECT_EQ(12u, size);
  // A null size pointer is rejected before any copy, even though a buffer is given.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EnumDev(FALSE, list, nullptr));
  std::string log = log_text();
  std::smatch m;
  // The log line holds the level, a timestamp, the source file, a number, then the message with
  // both sizes. The regex fixes that format.
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex(R"(\[ERR\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[skf_device\.cpp\]\[\d+\])"
                                           R"(SKF_EnumDev: Buffer size too small given:\[11\] expect:\[12\]\n)")))
      << log;
}

WINPORT_TEST_CHILD(skf_hold_lock) {
  DEVHANDLE dev = nullptr;
  // Exit codes 1 and 2 separate a failed connect or lock from a timeout waiting for the release
  // flag. The parent treats only 0 as success.
  if (SKF_ConnectDev(argv[1], &dev) != SAR_OK || SKF_LockDev(dev, 0xFFFFFFFF) != SAR_OK) return 1;
  winport_test::write_file(argv[2], "locked");
  // Holds the device until the test says so.
  if (!winport_test::wait_for([&] { return ::access(argv[3], F_OK) == 0; }, 60000)) return 2;
  SKF_UnlockDev(dev);
  SKF_DisConnectDev(dev);
  return 0;
}

TEST_F(Frame, DeviceLockIsSharedByProcessesOfTheSession) {
  set_log_path();
  std::string dir = winport::special_folder(CSIDL_COMMON_APPDATA);
  std::string locked = dir + "/locked.flag", release = dir + "/release.flag";
  // The child takes the lock on a device name no scan produced. SKF_ConnectDev accepts such names,
  // as the PIN test below also shows.
  pid_t child = winport_test::spawn_child("skf_hold_lock", {"NetCADevLOCKTEST", locked, release});
  ASSERT_TRUE(winport_test::wait_for([&] { return ::access(locked.c_str(), F_OK) == 0; }, 30000));
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev("NetCADevLOCKTEST", &dev));
  // While the child holds the lock, a 50 ms wait fails with the -493 log line rather than
  // blocking.
  EXPECT_EQ(SAR_FAIL, SKF_LockDev(dev, 50));
  EXPECT_NE(std::string::npos, log_text().find("SKF_LockDev, PR_DAL_LockPLock error, rv = .[-493]"));
  // The release flag must be written before the unbounded lock below. Otherwise this process would
  // wait on a child that is itself waiting for the flag.
  winport_test::write_file(release, "go");
  // 0 waits without limit, like 0xFFFFFFFF.
  EXPECT_EQ(SAR_OK, SKF_LockDev(dev, 0));
  EXPECT_EQ(0, winport_test::wait_child(child));
  EXPECT_EQ(SAR_OK, SKF_UnlockDev(dev));
  EXPECT_EQ(SAR_OK, SKF_DisConnectDev(dev));
}

TEST_F(Frame, PinsAreTheProvidersAndNeverHeldHere) {
  test_ca::authority root("Listed Root");
  write_config({root.der()});
  device_keys netca;
  make_device(netca, root, kNetca, "Pin User", "pin-netca");
  EVP_PKEY* k = make_key(kMsBase, "pin-ms", AT_KEYEXCHANGE);
  test_ca::authority::leaf l;
  l.cn = "Ms User";
  l.pub = k;
  l.key_usage = "keyEncipherment";
  ASSERT_TRUE(add_to_my(root.issue(l), kMsBase, "pin-ms", AT_KEYEXCHANGE));
  EVP_PKEY_free(k);
  ASSERT_EQ(2u, enum_devices().size());

  for (const std::string& prefix : {std::string("NetCA"), std::string("MCSP")}) {
    // Digits come from the prefix and the CN, so each device's names are prefix+"Dev"+digits and
    // prefix+"App"+digits.
    std::string digits = name_digits(prefix, prefix == "NetCA" ? "Pin User" : "Ms User");
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev((prefix + "Dev" + digits).c_str(), &dev));
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, (prefix + "App" + digits).c_str(), &app));
    ULONG max = 0, remain = 0, retry = 99;
    BOOL def = TRUE;
    // Both devices report the same fixed values: 6 tries maximum, 6 remaining, and no default PIN.
    // Only USER_TYPE is accepted.
    EXPECT_EQ(SAR_OK, SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &def));
    EXPECT_EQ(6u, max);
    EXPECT_EQ(6u, remain);
    EXPECT_FALSE(def);
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetPINInfo(app, ADMIN_TYPE, &max, &remain, &def));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetPINInfo(app, 7, &max, &remain, &def));
    // Even though changing is refused, retry is set to 6.
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_ChangePIN(app, USER_TYPE, "1", "2", &retry));
    EXPECT_EQ(6u, retry);
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ChangePIN(app, ADMIN_TYPE, "1", "2", &retry));
    retry = 99;
    // The Microsoft device answers without a provider call; the NETCA one hands the PIN over.
    EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, "any pin", &retry));
    EXPECT_EQ(99u, retry);
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_VerifyPIN(app, USER_TYPE, nullptr, &retry));
    BOOL in = FALSE;
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_ClearSecureState(app));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_GetSecureState(app, USER_TYPE, &in));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetSecureState(app, USER_TYPE, nullptr));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetSecureState(nullptr, USER_TYPE, &in));
    SKF_DisConnectDev(dev);
  }
  // A device name the scan did not give has no provider behind it.
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  ULONG retry = 0;
  // Connecting and opening need no provider, so an unscanned name succeeds here. Only calls that
  // reach a provider, such as VerifyPIN and GenRandom, fail.
  ASSERT_EQ(SAR_OK, SKF_ConnectDev("NetCADevUNKNOWN0", &dev));
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, "NetCAAppUNKNOWN0", &app));
  EXPECT_EQ(SAR_FAIL, SKF_VerifyPIN(app, USER_TYPE, "1234", &retry));
  BYTE random[8];
  EXPECT_EQ(SAR_FAIL, SKF_GenRandom(dev, random, sizeof random));
  SKF_DisConnectDev(dev);
  // No PIN text reaches the log.
  EXPECT_EQ(std::string::npos, log_text().find("any pin"));
}

TEST_F(Frame, HandlesAreCheckedAndTheTableHolds1024) {
  int on_stack = 0;
  // A stack address is never a handle the library handed out, so every call given it is refused
  // with SAR_INVALIDPARAMERR. Closing a null handle, by contrast, succeeds.
  HANDLE bogus = &on_stack;
  ULONG n = 0;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DisConnectDev(bogus));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DisConnectDev(nullptr));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EnumApplication(bogus, nullptr, &n));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CloseApplication(bogus));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CloseContainer(bogus));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CloseHandle(bogus));
  EXPECT_EQ(SAR_OK, SKF_CloseHandle(nullptr));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ConnectDev("", nullptr));
  // A 128-character device name is refused.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ConnectDev(std::string(128, 'D').c_str(), &bogus));

  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev("NetCADevTABLE000", &dev));
  HAPPLICATION first = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, "NetCAAppTABLE000", &first));
  // The container handle is the record inside its application.
  HCONTAINER c = nullptr;
  EXPECT_EQ(SAR_FAIL, SKF_OpenContainer(first, "X", &c));
  // The container record lives inside app_handle, so its address passes the option call even
  // though opening "X" failed.
  EXPECT_EQ(SAR_OK, SKF_Ext_SetContainerOption(&static_cast<app_handle*>(first)->container, 1));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_Ext_SetContainerOption(nullptr, 1));

  std::vector<HAPPLICATION> apps{first};
  ULONG rv = SAR_OK;
  // Opening applications continues until allocation fails. At SAR_MEMORYERR the tracked allocator
  // holds exactly kAllocSlots live blocks.
  while (rv == SAR_OK) {
    HAPPLICATION a = nullptr;
    rv = SKF_OpenApplication(dev, "NetCAAppTABLE000", &a);
    if (rv == SAR_OK) apps.push_back(a);
  }
  EXPECT_EQ(SAR_MEMORYERR, rv);
  EXPECT_EQ(static_cast<size_t>(kAllocSlots), tracked_live());
  for (HAPPLICATION a : apps) EXPECT_EQ(SAR_OK, SKF_CloseApplication(a));
  // The first handle's slot was freed by the close loop, so a second close is refused.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CloseApplication(first));  // closed already
  EXPECT_EQ(SAR_OK, SKF_DisConnectDev(dev));
  // After the disconnect no tracked allocation remains.
  EXPECT_EQ(0u, tracked_live());
}

TEST(SkfFixed, ExportsThatAnswerAFixedResult) {
  BYTE b[4] = {};
  ULONG n = 0;
  HANDLE h = nullptr;
  struct Case {
    const char* name;
    // Each export is called with a null handle or placeholder arguments, and its result must match
    // regardless. n, b and h are captured by reference so the calls can write into them.
    std::function<ULONG()> call;
    ULONG rv;
  } cases[] = {
      {"CancelWaitForDevEvent", [] { return SKF_CancelWaitForDevEvent(); }, SAR_OK},
      {"TAVI_Format", [] { return SKF_TAVI_Format(); }, SAR_OK},
      {"WaitForDevEvent", [&] { return SKF_WaitForDevEvent(nullptr, &n, &n); }, SAR_OK},
      {"ExportPublicKey", [&] { return SKF_ExportPublicKey(h, TRUE, b, &n); }, SAR_FAIL},
      {"DeleteApplication", [&] { return SKF_DeleteApplication(h, "a"); }, SAR_NOTSUPPORTYETERR},
      {"CreateContainer", [&] { return SKF_CreateContainer(h, "c", &h); }, SAR_NOTSUPPORTYETERR},
      {"GenRSAKeyPair", [&] { return SKF_GenRSAKeyPair(h, 1024, nullptr); }, SAR_NOTSUPPORTYETERR},
      {"ImportCertificate", [&] { return SKF_ImportCertificate(h, TRUE, b, 4); }, SAR_NOTSUPPORTYETERR},
      {"ExtECCSign", [&] { return SKF_ExtECCSign(h, nullptr, b, 4, nullptr); }, SAR_NOTSUPPORTYETERR},
      {"ReadFile", [&] { return SKF_ReadFile(h, "f", 0, 4, b, &n); }, SAR_NOTSUPPORTYETERR},
      {"CreateApplication",
       [&] { return SKF_CreateApplication(h, "a", "1", 6, "2", 6, 0, &h); }, SAR_NOTSUPPORTYETERR},
      {"GenerateAgreementDataAndKeyWithECC",
       [&] {
         return SKF_GenerateAgreementDataAndKeyWithECC(h, 0, nullptr, nullptr, nullptr, b, 1, b, 1, &h);
       },
       SAR_NOTSUPPORTYETERR},
      {"MacInit", [&] { return SKF_MacInit(h, nullptr, &h); }, SAR_NOTSUPPORTYETERR},
  };
  for (auto& k : cases) EXPECT_EQ(k.rv, k.call()) << k.name;
}

TEST(SkfChecks, FunctionsThatOnlyCheckTheirArguments) {
  int x = 0;
  HANDLE bogus = &x;
  BYTE data[32] = {};
  ULONG n = 0;
  ECCPUBLICKEYBLOB pub{};
  ECCSIGNATUREBLOB sig{};
  HANDLE h = nullptr;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_SetSymmKey(nullptr, data, 0x401, &h));
  // A null device or key handle is refused before anything else is looked at.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, &h));
  // No digest handle is ever made, so every handle is refused.
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_Digest(bogus, data, 32, nullptr, &n));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DigestUpdate(bogus, data, 32));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DigestFinal(bogus, nullptr, &n));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ECCVerify(bogus, nullptr, data, 32, &sig));
  // SKF_ECCVerify checks the key blob, then the data length, which must be 32, before the handle.
  // With a bogus handle, 0 and 31 give SAR_INDATALENERR, and 32 reaches SAR_NOTSUPPORTYETERR.
  EXPECT_EQ(SAR_INDATALENERR, SKF_ECCVerify(bogus, &pub, data, 0, &sig));
  EXPECT_EQ(SAR_INDATALENERR, SKF_ECCVerify(bogus, &pub, data, 31, &sig));
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_ECCVerify(bogus, &pub, data, 32, &sig));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSADecrypt(nullptr, data, 32, data, &n, 1));
}

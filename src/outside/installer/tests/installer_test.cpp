/*
 * Exercises the installer against the winport root. Most tests build a context from options, run
 * install_all or single steps such as install_folders, install_saf_tsa and install_user_action,
 * and then check files, modes, owners, registry values and services through plain POSIX calls and
 * the winport registry, service, CNG and COM calls. The helper read opens a key in the 32-bit view
 * and returns status, type and raw bytes; text turns those bytes into a string. Several tests
 * install twice over one root to see what a second run keeps, narrows or replaces. Checks that
 * need a second account run WINPORT_TEST_CHILD children that switch to nobody, and are skipped or
 * left out unless the test runs as root with a nobody account.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "installer/installer.h"
#include "vkey/core.h"
#include "winport/cng.h"
#include "winport/com.h"
#include "winport/fs.h"
#include "winport/service.h"
#include "winport/testing.h"
#include "winport/text.h"

using namespace tavi::installer;

namespace {

// Result of one registry read; rc starts at -1, so a value that was never read never compares
// equal to ERROR_SUCCESS.
struct RegValue {
  LONG rc = -1;
  DWORD type = 0;
  std::string bytes;
};

// Queries twice: first with a null buffer to learn the size, then into a buffer of that size. On
// any failure rc holds the error and bytes stays empty. The key is closed only on the path where
// it was opened.
RegValue read(HKEY hive, const char* key, const char* name) {
  RegValue v;
  HKEY h;
  // The programs open the product key in the 32-bit view.
  v.rc = RegOpenKeyExA(hive, key, 0, KEY_READ | KEY_WOW64_32KEY, &h);
  if (v.rc != ERROR_SUCCESS) return v;
  DWORD size = 0;
  v.rc = RegQueryValueExA(h, name, nullptr, &v.type, nullptr, &size);
  if (v.rc == ERROR_SUCCESS) {
    v.bytes.resize(size);
    v.rc = RegQueryValueExA(h, name, nullptr, &v.type, reinterpret_cast<BYTE*>(&v.bytes[0]), &size);
    // The second call reports how many bytes it wrote, so the string is cut to that count rather
    // than left at the first call's size.
    v.bytes.resize(size);
  }
  RegCloseKey(h);
  return v;
}

// Takes the characters up to the first NUL, which drops a REG_SZ terminator and keeps only the
// first entry of a multi-string. A missing value has empty bytes and gives an empty string.
std::string text(const RegValue& v) { return v.bytes.empty() ? std::string() : std::string(v.bytes.c_str()); }

// stat follows links, so a link to a folder counts as a folder; a path that does not exist gives
// false.
bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// One full installation, then checks on the folder tree, each folder's mode and owner, the machine
// values with their types, the user's product keys and the client's version file.
TEST(Installer, LaysOutFoldersAndValues) {
  context ctx{options()};
  ASSERT_TRUE(install_all(ctx)) << ctx.error();
  const std::string r = winport::root();
  for (const char* f : {"/Program Files (x86)/TAVI", "/Program Files (x86)/TAVI/TaviClientAll",
                        "/Program Files (x86)/TAVI/TaviMiddleware", "/ProgramData/TAVI/config", "/ProgramData/TAVI/log",
                        "/ProgramData/Tuaa/acts"})
    EXPECT_TRUE(is_dir(r + f)) << f;
  // Sticky where several users write; writable by root alone otherwise.
  for (auto [f, mode] : std::initializer_list<std::pair<const char*, unsigned>>{
           {"/ProgramData/TAVI", 0755}, {"/ProgramData/TAVI/config", 0755}, {"/ProgramData/TAVI/log", 0755},
           {"/Temp", 0755}, {"/drive_c", 0755},
           {"/ProgramData/Tuaa", 0755}, {"/ProgramData/Tuaa/acts", 01777}, {"/ProgramData/Tuaa/uploaded", 01777}}) {
    struct stat st;
    // lstat reports a link in place of a folder as the link itself. Masking with 07777 keeps the
    // sticky bit and the permission bits and drops the file-type bits.
    ASSERT_EQ(0, ::lstat((r + f).c_str(), &st)) << f;
    EXPECT_EQ(mode, st.st_mode & 07777) << f;
    EXPECT_EQ(0u, st.st_uid) << f;
  }

  // One expected machine value. text is compared only for REG_SZ, and a REG_DWORD is checked only
  // for its size, so an empty text means no content check.
  struct Expect {
    const char* key;
    const char* name;
    DWORD type;
    std::string text;  // for REG_SZ
  } cases[] = {
      {"SOFTWARE\\TAVI\\trustPLX", "MainSoftName", REG_SZ, "TaviClientAll"},
      {"SOFTWARE\\TAVI\\trustPLX\\VersionControl\\CertMGR", "InstallDir", REG_SZ,
       r + "/Program Files (x86)/TAVI/TaviClientAll/"},
      {"SOFTWARE\\TAVI\\trustPLX\\VersionControl\\TaviMiddleware", "InstallDir", REG_SZ,
       r + "/Program Files (x86)/TAVI/TaviMiddleware/"},
      {"SOFTWARE\\Tuaa", "ActionSwitch", REG_SZ, "00000000000000000111"},
      {"SOFTWARE\\CertoraUpdateService", "InstallDir", REG_SZ, r + "/Program Files (x86)/CertoraUpdateService/"},
      {"SOFTWARE\\Quelby", "InstallDir", REG_SZ, r + "/Program Files (x86)/Quelby/"},
      {"SOFTWARE\\TAVI\\trustPLX\\SysSetup", "Grant", REG_BINARY, ""},
      {"SOFTWARE\\TAVI\\trustPLX\\SysSetup", "AutoRun", REG_DWORD, ""},
      {"SOFTWARE\\TAVI\\trustPLX\\SysSetup", "AutoRegister", REG_DWORD, ""},
      {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate", REG_DWORD, ""},
  };
  for (auto& c : cases) {
    // Names the key and value in every failure raised inside this iteration.
    SCOPED_TRACE(std::string(c.key) + " " + c.name);
    RegValue v = read(HKEY_LOCAL_MACHINE, c.key, c.name);
    // Stops at the first missing value, because a failed read leaves no type or bytes worth
    // comparing.
    ASSERT_EQ(ERROR_SUCCESS, v.rc);
    EXPECT_EQ(c.type, v.type);
    if (c.type == REG_SZ) {
      EXPECT_EQ(c.text, text(v));
    }
    if (c.type == REG_DWORD) {
      // A REG_DWORD holds exactly four bytes; any other size means data of another shape was
      // stored under that type.
      EXPECT_EQ(4u, v.bytes.size());
    }
  }
  // AutoRun must be on: its first stored byte is 1, as in the listing line "AutoRun = REG_DWORD
  // 0x00000001 (1)" that another test checks.
  RegValue on = read(HKEY_LOCAL_MACHINE, "SOFTWARE\\TAVI\\trustPLX\\SysSetup", "AutoRun");
  EXPECT_EQ(1, on.bytes[0]);

  // The user's keys exist, so programs can open them for writing.
  for (const char* k : {"SOFTWARE\\TAVI\\trustPLX\\SysSetup", "SOFTWARE\\TAVI\\trustPLX\\VersionControl"}) {
    HKEY h;
    // Opening with KEY_WRITE does not create the key, so it succeeds only because
    // install_user_registry made both keys beforehand.
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, k, 0, KEY_WRITE, &h)) << k;
    RegCloseKey(h);
  }

  // The version file is INI text in the ANSI code page.
  std::ifstream in(r + "/ProgramData/TaviClientAll/softinfo/softinfo.dat");
  std::stringstream body;
  // Reads the whole file; if it could not be opened, body stays empty and the find below fails.
  body << in.rdbuf();
  // The version from the default options, ended by the CRLF that the softinfo step writes.
  EXPECT_NE(std::string::npos, body.str().find("softVersion=3.1.0.1\r\n"));
}

// Checks the poster and its library in the middleware folder, the shared record files, the folders
// and log that only root may write, and the settings text. It then shows that a second install_all
// keeps a record file a program has filled, because those files are written with keep_file.
TEST(Installer, LaysOutThePosterAndTheSharedUserActionFiles) {
  context ctx{options()};
  ASSERT_TRUE(install_all(ctx)) << ctx.error();
  const std::string middleware = winport::root() + "/Program Files (x86)/TAVI/TaviMiddleware/";
  for (const char* f : {"tavi_ua_post", "libtavi_user_act.so"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat((middleware + f).c_str(), &st)) << f;
    EXPECT_EQ(0755u, st.st_mode & 07777) << f;
  }
  const std::string tuaa = winport::root() + "/ProgramData/Tuaa";
  for (const char* f : {"/acts/clients.txt", "/acts/actions_v2.txt", "/tavi_user_act.ini", "/uploaded/actions.txt",
                        "/uploaded/calls.txt"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat((tuaa + f).c_str(), &st)) << f;
    EXPECT_EQ(0666u, st.st_mode & 07777) << f;
  }
  // Root's folder for record files being posted, the upload's log and the records' log folder:
  // root's alone to write.
  for (auto [f, mode] : std::initializer_list<std::pair<std::string, unsigned>>{
           {tuaa + "/posting", 0700},
           {winport::root() + "/ProgramData/TAVI/log/tavi_user_act.log", 0644},
           {winport::special_folder(CSIDL_LOCAL_APPDATA) + "Low/TAVI", 0700}}) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(f.c_str(), &st)) << f;
    EXPECT_EQ(mode, st.st_mode & 07777) << f;
    // The owner must be the user running the installer, which is root in a real installation.
    EXPECT_EQ(::geteuid(), st.st_uid) << f;
  }
  EXPECT_EQ("[main]\r\nlast_delay=0\r\n", winport_test::read_file(tuaa + "/tavi_user_act.ini"));
  // A second installation keeps what the programs have added.
  winport_test::write_file(tuaa + "/acts/clients.txt", "1:3.1.0.1");
  context again{options()};
  ASSERT_TRUE(install_all(again)) << again.error();
  EXPECT_EQ("1:3.1.0.1", winport_test::read_file(tuaa + "/acts/clients.txt"));
}

// A second run with another main_soft_name must leave InstallDate as the first run set it, because
// keep_dword writes only where the value is missing. MainSoftName and the product folder follow
// the new options.
TEST(Installer, RunsAgainAndKeepsWindowsValues) {
  context first{options()};
  ASSERT_TRUE(install_all(first)) << first.error();
  RegValue date = read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate");
  options other;
  other.main_soft_name = "OtherClient";
  context second{other};
  ASSERT_TRUE(install_all(second)) << second.error();
  // Comparing the raw bytes catches any rewrite, including a rewrite with a new time of the same
  // size.
  EXPECT_EQ(date.bytes, read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate").bytes);
  EXPECT_EQ("OtherClient", text(read(HKEY_LOCAL_MACHINE, "SOFTWARE\\TAVI\\trustPLX", "MainSoftName")));
  EXPECT_TRUE(is_dir(winport::root() + "/Program Files (x86)/TAVI/OtherClient"));
}

// steps() gives the steps in run order, and "folders" must come first because later steps write
// into the folders it makes. show(ctx) then renders everything the context recorded as made.
TEST(Installer, StepsRunInOrderAndShowListsWhatWasMade) {
  std::vector<std::string> names;
  for (auto& s : steps()) names.push_back(s.name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ("folders", names.front());

  context ctx{options()};
  ASSERT_TRUE(install_all(ctx));
  std::string out = show(ctx);
  // Each fragment is one form the listing uses: paths under the root written as <root>, folders
  // followed by their mode in parentheses, a key on a line of its own, and values as name = type
  // data, with a DWORD in hex and decimal and binary data as spaced hex bytes.
  for (const char* line : {"<root>/Program Files (x86)/TAVI/TaviMiddleware", "<root>/ProgramData/TAVI/log  (0755)",
                           "HKEY_LOCAL_MACHINE\\SOFTWARE\\TAVI\\trustPLX\n",
                           "MainSoftName = REG_SZ \"TaviClientAll\"", "AutoRun = REG_DWORD 0x00000001 (1)",
                           "Grant = REG_BINARY 01 00 00 00", "HKEY_CURRENT_USER\\SOFTWARE\\TAVI\\trustPLX\\SysSetup",
                           "softinfo.dat"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
}

// Checks that the CNG module sits in the system folder, that it is registered under the image name
// tavi_cng.dll, and that SM4 encryption works through the suite's provider name.
TEST(Installer, CngModuleIsInTheSystemFolderAndRegistered) {
  context ctx{options()};
  ASSERT_TRUE(install_all(ctx)) << ctx.error();
  EXPECT_TRUE(std::filesystem::exists(winport::special_folder(CSIDL_SYSTEM) + "/libtavi_cng.so"));
  // The key storage provider's PIN dialog goes beside it, where it was built.
  EXPECT_EQ(std::filesystem::exists(built_bin_dir() + "/tavi_cng_pin"),
            std::filesystem::exists(winport::special_folder(CSIDL_SYSTEM) + "/tavi_cng_pin"));
  EXPECT_NE(std::string::npos, show(ctx).find("Image = REG_SZ \"tavi_cng.dll\""));
  // SM4 by the suite's provider name: the standard's example block comes out first.
  BCRYPT_ALG_HANDLE alg = nullptr;
  // Succeeds only if the registered provider can be found and loaded under this name.
  ASSERT_EQ(STATUS_SUCCESS,
            BCryptOpenAlgorithmProvider(&alg, L"SM4", L"TAVI USB Key RSA Full Cryptographic Provider v1.0", 0));
  // The same 16 bytes serve as the key and as the plaintext. key_object is the caller-supplied
  // storage for the key, 256 bytes.
  unsigned char key_object[256], block[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  BCRYPT_KEY_HANDLE key = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, BCryptGenerateSymmetricKey(alg, &key, key_object, sizeof key_object, block, 16, 0));
  unsigned char out[32];
  ULONG got = 0;
  // One block, with no IV and no padding flag, so 16 bytes come out; out has 32 bytes to leave
  // room.
  ASSERT_EQ(STATUS_SUCCESS, BCryptEncrypt(key, block, 16, nullptr, nullptr, 0, out, sizeof out, &got, 0));
  const unsigned char expected[] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                    0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
  // Only the 16 bytes of the one encrypted block are compared.
  EXPECT_EQ(0, std::memcmp(expected, out, 16));
  EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyKey(key));
  EXPECT_EQ(STATUS_SUCCESS, BCryptCloseAlgorithmProvider(alg, 0));
}

// Removes the runtime folders that another root's programs made.
WINPORT_TEST_CHILD(drop_runtime) {
  std::error_code ec;
  // argv[1] is the other root, and runtime_folders_of gives the folders its programs created.
  // remove_all is given an error_code, so failures are ignored and the child returns 0.
  for (const std::string& folder : winport::runtime_folders_of({argv[1]})) std::filesystem::remove_all(folder, ec);
  return 0;
}

// Runs the installer program as a separate process against a folder under this root. It checks the
// --show output, the laid-out tree and the registry database written under that root, and confirms
// that this process's own registry value has not changed.
TEST(Installer, ProgramLaysOutAnotherRoot) {
  std::string other = winport::root() + "/other-machine";
  std::string cmd = "\"" + winport_test::build_bin_dir() + "/tavi_installer\" --root \"" + other + "\" --show";
  // Whatever tests before this one installed here stays as it was.
  const RegValue mine = read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quelby", "InstallDir");
  // popen reads the program's standard output. pclose returns its wait status, which is 0 only
  // when the program exited normally with code 0.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  EXPECT_EQ(0, ::pclose(p));
  EXPECT_NE(std::string::npos, out.find("Machine root: " + other)) << out;
  EXPECT_NE(std::string::npos, out.find("InstallDir = REG_SZ \"" + other + "/Program Files (x86)/TAVI/TaviMiddleware/\""));
  EXPECT_TRUE(is_dir(other + "/Program Files (x86)/TAVI/TaviClientAll"));
  EXPECT_TRUE(std::ifstream(other + "/registry/machine.db").good());
  // This process's registry is untouched by the other root.
  const RegValue after = read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quelby", "InstallDir");
  EXPECT_EQ(mine.rc, after.rc);
  EXPECT_EQ(mine.bytes, after.bytes);
  // The child deletes the runtime folders of the other root, so later tests start without them.
  EXPECT_EQ(0, winport_test::run_child("drop_runtime", {other}));
}

// After installation, the device-probe and FT key sets loaded from their stored files must equal
// the built-in sets field by field.
TEST(Installer, KeySettingsMatchTheSimulatedKey) {
  context ctx{options()};
  ASSERT_TRUE(install_all(ctx)) << ctx.error();
  vkey::transport_keys dp = vkey::load_devprobe_keys(), dp0 = vkey::builtin_devprobe_keys();
  EXPECT_EQ(dp0.mac, dp.mac);
  EXPECT_EQ(dp0.data, dp.data);
  EXPECT_EQ(dp0.auth, dp.auth);
  EXPECT_EQ(dp0.transcode, dp.transcode);
  EXPECT_EQ(dp0.chain0, dp.chain0);
  ASSERT_TRUE(std::filesystem::exists(vkey::ft_keys_path()));
  vkey::ft_keys ft = vkey::load_ft_keys(), ft0 = vkey::builtin_ft_keys();
  EXPECT_EQ(ft0.mac, ft.mac);
  EXPECT_EQ(ft0.chain0, ft.chain0);
}

// The provider core's device library and its list, in the system folder and the mobile folder.
TEST(Installer, DeviceLibrariesAndTheirLists) {
  context ctx{options()};
  ASSERT_TRUE(install_all(ctx)) << ctx.error();
  const std::string system = winport::special_folder(CSIDL_SYSTEM);
  const std::string mobile = winport::special_folder(CSIDL_PROGRAM_FILESX86) + "/Quelby";
  EXPECT_TRUE(std::filesystem::exists(system + "/libtavi_dal_vkey.so"));
  std::string list = winport_test::read_file(system + "/tavi_device.ini");
  // The device list is INI text with CRLF lines. The card key's section gives type 1001 and the
  // library's full path under the system folder.
  EXPECT_NE(std::string::npos, list.find("[Support Device]\r\nTAVI USB Key=1\r\n"));
  EXPECT_NE(std::string::npos,
            list.find("[TAVI Card Key]\r\nDevice Type=1001\r\nDevice Library=" + system + "/libtavi_dal_vkey.so\r\n"));
  EXPECT_TRUE(std::filesystem::exists(mobile + "/libtavi_dal_vkey_mobile.so"));
  // The mobile library's own ini is one LF-ended line with type 12, while the mobile device list
  // uses CRLF lines.
  EXPECT_EQ("device_type=12\n", winport_test::read_file(mobile + "/libtavi_dal_vkey_mobile.so.ini"));
  EXPECT_NE(std::string::npos, winport_test::read_file(mobile + "/tavi_device.ini").find("Device Type=12\r\n"));
}

// Runs only the folder step and the SAF configuration step, with one root CA and one device
// library. It checks the XML header, the counts, the entries, the defaults and the file's 0644
// mode.
TEST(Installer, WritesTheSafConfiguration) {
  options opt;
  opt.saf_root_cas = {std::string("\x30\x03\x02\x01\x05", 5)};
  opt.saf_device_libs = {"libtavi_dal.so"};
  context ctx{opt};
  // install_folders runs first so that the configuration folder exists.
  ASSERT_TRUE(install_folders(ctx)) << ctx.error();
  ASSERT_TRUE(install_saf_config(ctx)) << ctx.error();
  std::string path = winport::root() + "/ProgramData/TAVI/config/reh_hwj_shzme.cli";
  // Opened in binary mode so the CRLF pairs reach the find checks unchanged.
  std::ifstream f(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // find returning 0 means the XML declaration and <config> open the file.
  EXPECT_EQ(0, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<config>\r\n"));
  for (const char* part : {"<deviceLibNum>1</deviceLibNum>", "<deviceLib1>libtavi_dal.so</deviceLib1>",
                           "<rootCANum>1</rootCANum>", "<rootCA1>MAMCAQU=</rootCA1>", "<CANum>0</CANum>",
                           "<crlFileName></crlFileName>", "<tsp_timeout>30</tsp_timeout>", "</config>\r\n"})
    EXPECT_NE(std::string::npos, text.find(part)) << part;
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// Checks what regsvr32 registered for the SOF module: its installed path, the ProgID's CLSID, and
// that COM resolves the ProgID.
TEST(Installer, RegistersTheSofComObject) {
  context ctx{options()};
  ASSERT_TRUE(install_all(ctx)) << ctx.error();
  const std::string module = winport::root() + "/Program Files (x86)/TAVI/TaviMiddleware/libtavi_sof_client_com.so";
  ASSERT_TRUE(std::filesystem::exists(module));
  const char* clsid = "CLSID\\{BFEAA574-D032-49EE-BAB4-D09D0D511D52}";
  // The default value of InprocServer32 holds the module's full installed path.
  EXPECT_EQ(module, text(read(HKEY_CLASSES_ROOT, (std::string(clsid) + "\\InprocServer32").c_str(), "")));
  EXPECT_EQ("{BFEAA574-D032-49EE-BAB4-D09D0D511D52}", text(read(HKEY_CLASSES_ROOT, "tavi_sof_com.SofMain\\CLSID", "")));
  CLSID found;
  EXPECT_EQ(S_OK, CLSIDFromProgID(L"tavi_sof_com.SofMain", &found));
}

TEST(Installer, RegistersTheAdapterServiceWithoutStartingIt) {
  context ctx{options()};
  ASSERT_TRUE(install_all(ctx)) << ctx.error();
  const std::string program = winport::root() + "/Program Files (x86)/TAVI/TaviMiddleware/tavi_api_adapter_svc";
  struct stat st;
  ASSERT_EQ(0, ::stat(program.c_str(), &st));
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\TaviApiAdapter";
  // ImagePath is quoted because the path contains spaces, as in "Program Files (x86)".
  EXPECT_EQ("\"" + program + "\"", text(read(HKEY_LOCAL_MACHINE, key, "ImagePath")));
  EXPECT_EQ("TAVI 64bit Module adapter service", text(read(HKEY_LOCAL_MACHINE, key, "Description")));
  // DependOnService is a multi-string: one name, then two NULs, seven bytes in all.
  EXPECT_EQ(std::string("RPCSS\0\0", 7), read(HKEY_LOCAL_MACHINE, key, "DependOnService").bytes);
  // Type 0x110 is own process plus interactive, Start 2 is automatic start, and ErrorControl 0
  // ignores start errors.
  for (auto want : {std::make_pair("Type", 0x110u), {"Start", 2u}, {"ErrorControl", 0u}}) {
    RegValue v = read(HKEY_LOCAL_MACHINE, key, want.first);
    ASSERT_EQ(4u, v.bytes.size()) << want.first;
    DWORD d;
    std::memcpy(&d, v.bytes.data(), 4);
    EXPECT_EQ(want.second, d) << want.first;
  }
  // The GUID's AppID names the service as its LocalService, and the executable's AppID entry
  // points back to that same GUID.
  EXPECT_EQ("TaviApiAdapter",
            text(read(HKEY_CLASSES_ROOT, "AppID\\{677F7A37-258C-4977-A440-9CFF49609381}", "LocalService")));
  EXPECT_EQ("{677F7A37-258C-4977-A440-9CFF49609381}",
            text(read(HKEY_CLASSES_ROOT, "AppID\\tavi_api_adapter_svc.EXE", "AppID")));
  // The state comes from the service manager: registering the service must leave it stopped.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = OpenServiceW(scm, L"TaviApiAdapter", SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(svc, &status));
  EXPECT_EQ(DWORD(SERVICE_STOPPED), status.dwCurrentState);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

namespace {

// The time-stamp authority's files: the key, and the certificate, which must be its own and made for
// time stamping.
struct tsa_files {
  std::string key, cert;
  // Reads the key and the certificate from the configuration folder as two PEM strings.
  static tsa_files read() {
    std::string dir = winport::root() + "/ProgramData/TAVI/config/";
    return {winport_test::read_file(dir + "tavi_tsa.key"), winport_test::read_file(dir + "tavi_tsa.crt")};
  }
  // True only when both parse as PEM, the key matches the certificate, the extended key usage
  // includes time stamping, and that extension is marked critical. Every object is freed on each
  // path; the OpenSSL free calls accept null.
  bool belong_together() const {
    BIO* kb = BIO_new_mem_buf(key.data(), int(key.size()));
    BIO* cb = BIO_new_mem_buf(cert.data(), int(cert.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    // X509_get_ext_by_NID returns -1 when the extension is absent, so the >= 0 check guards the
    // X509_get_ext call that follows.
    bool ok = k && x && X509_check_private_key(x, k) == 1 && (X509_get_extended_key_usage(x) & XKU_TIMESTAMP) &&
              X509_get_ext_by_NID(x, NID_ext_key_usage, -1) >= 0 &&
              X509_EXTENSION_get_critical(X509_get_ext(x, X509_get_ext_by_NID(x, NID_ext_key_usage, -1)));
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    return ok;
  }
};

}  // namespace

// Covers the three ways the authority is obtained: made when none exists, kept on a second run,
// and written from a pair given in the options. It also covers refusal of half a pair and
// replacement of a pair another user owns.
TEST(Installer, SafTimeStampAuthorityIsMadeOnceOrTakenFromTheOptions) {
  context ctx{options()};
  ASSERT_TRUE(install_folders(ctx)) << ctx.error();
  ASSERT_TRUE(install_saf_tsa(ctx)) << ctx.error();
  tsa_files made = tsa_files::read();
  EXPECT_TRUE(made.belong_together());
  // Installing again keeps the authority that is there.
  context again{options()};
  ASSERT_TRUE(install_saf_tsa(again)) << again.error();
  tsa_files kept = tsa_files::read();
  EXPECT_EQ(made.key, kept.key);
  EXPECT_EQ(made.cert, kept.cert);

  // A pair in the options is what gets written; half of a pair is refused.
  std::string dir = winport::root() + "/ProgramData/TAVI/config/";
  // Removing the pair first shows that the given pair is the one written, not a leftover.
  ASSERT_EQ(0, ::unlink((dir + "tavi_tsa.key").c_str()));
  ASSERT_EQ(0, ::unlink((dir + "tavi_tsa.crt").c_str()));
  options given;
  given.saf_tsa_key_pem = made.key;
  given.saf_tsa_cert_pem = made.cert;
  context with_pair{given};
  ASSERT_TRUE(install_saf_tsa(with_pair)) << with_pair.error();
  tsa_files written = tsa_files::read();
  EXPECT_EQ(made.key, written.key);
  EXPECT_EQ(made.cert, written.cert);
  // Key without certificate: the step must fail.
  given.saf_tsa_cert_pem.clear();
  context half{given};
  EXPECT_FALSE(install_saf_tsa(half));

  // The folder is writable by all: a pair that is not the installer's own is replaced, not kept.
  ASSERT_EQ(0, ::chown((dir + "tavi_tsa.key").c_str(), 65534, 65534));
  context foreign{options()};
  ASSERT_TRUE(install_saf_tsa(foreign)) << foreign.error();
  tsa_files fresh = tsa_files::read();
  EXPECT_NE(made.key, fresh.key);
  EXPECT_TRUE(fresh.belong_together());
  struct stat st;
  ASSERT_EQ(0, ::lstat((dir + "tavi_tsa.key").c_str(), &st));
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// As nobody: 0 when the file (argv[1]) cannot be opened for reading.
WINPORT_TEST_CHILD(nobody_reads) {
  // 20 separates a failed switch to nobody from a readable file, which returns 1.
  if (!winport_test::become_nobody()) return 20;
  int fd = ::open(argv[1], O_RDONLY);
  // Only a permission denial counts; any other failure to open, such as a missing file, returns 1.
  return fd < 0 && errno == EACCES ? 0 : 1;
}

TEST(Installer, TimeStampKeyIsRootsAlone) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  context ctx{options()};
  ASSERT_TRUE(install_folders(ctx)) << ctx.error();
  const std::string dir = winport::root() + "/ProgramData/TAVI/config/";
  // An earlier installation left the key readable: installing again narrows it.
  ASSERT_TRUE(install_saf_tsa(ctx)) << ctx.error();
  // Loosens the key to 0644, as an earlier run could have left it. The second run must set it back
  // to 0600 and keep the certificate at 0644.
  ASSERT_EQ(0, ::chmod((dir + "tavi_tsa.key").c_str(), 0644));
  context again{options()};
  ASSERT_TRUE(install_saf_tsa(again)) << again.error();
  struct stat st;
  ASSERT_EQ(0, ::lstat((dir + "tavi_tsa.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, ::lstat((dir + "tavi_tsa.crt").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ::chmod(winport::root().c_str(), 0755);
  EXPECT_EQ(0, winport_test::run_child("nobody_reads", {dir + "tavi_tsa.key"}));
}

namespace {

// Runs lstat into a zeroed struct. On failure the uid becomes -1, so a missing path fails owner
// checks instead of matching root's 0.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_uid = static_cast<uid_t>(-1);
  return st;
}

}  // namespace

// As nobody: makes each file argv[1..] (empty, 0666); 0 when it made them all.
WINPORT_TEST_CHILD(nobody_makes_files) {
  if (!winport_test::become_nobody()) return 20;
  for (int i = 1; i < argc; ++i) {
    // O_EXCL fails if the name already exists, so each file is new and nobody's; fchmod sets 0666
    // regardless of the umask. The returned index identifies the file that failed.
    const int fd = ::open(argv[i], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::close(fd) != 0) return i;
  }
  return 0;
}

// An installation over an older one, whose settings and log folders every user could write and
// where nobody made root's log names first: the folders become root's alone, new ones rather than
// the same ones narrowed, with root's own files and none of nobody's, and every log name root's
// programs write is root's.
TEST(Installer, RootsFoldersAndLogsTakeNothingAnotherUserMadeFirst) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const std::string r = winport::root(), data = r + "/ProgramData/TAVI";
  // The root folder's mode is saved here and restored at the end, because the test opens it to
  // 0755 so nobody can reach the folders.
  const struct stat root_st = stat_of(r);
  ASSERT_EQ(0, ::chmod(r.c_str(), 0755));
  // Builds the older layout: the data folder at 0755, and config and log sticky and writable by
  // all.
  for (const std::string& d : {data, data + "/config", data + "/log"}) {
    ASSERT_TRUE(winport::make_dirs(d, 0755));
    ASSERT_EQ(0, ::chmod(d.c_str(), d == data ? 0755 : 01777));
  }
  // Root's own log and settings files must survive the install; nobody's two logs and planted.ini
  // must not appear in the new folders.
  winport_test::write_file(data + "/log/tavi_common.log", "root's line\n");
  winport_test::write_file(data + "/config/cert_manager.json", "{}\n");
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_files", {data + "/log/tavi_client_service.log",
                                                              data + "/log/tavi_certmgr.log", data + "/config/planted.ini"}));
  context ctx{options()};
  ASSERT_TRUE(install_all(ctx)) << ctx.error();
  for (const std::string& d : {data + "/config", data + "/log"}) {
    const struct stat st = stat_of(d);
    EXPECT_EQ(0755u, st.st_mode & 07777) << d;
    EXPECT_EQ(0u, st.st_uid) << d;
  }
  EXPECT_EQ("root's line\n", winport_test::read_file(data + "/log/tavi_common.log"));
  EXPECT_EQ("{}\n", winport_test::read_file(data + "/config/cert_manager.json"));
  EXPECT_FALSE(std::filesystem::exists(data + "/config/planted.ini"));
  for (const char* name : {"tavi_client_service.log", "tavi_api_adapter_svc.log", "tavi_api_adapter.log",
                           "tavi_certmgr.log", "tavi_common.log"}) {
    const struct stat st = stat_of(data + "/log/" + name);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0644) << name;
  }
  // Nobody's files stay where no one but root reaches them.
  size_t shut = 0;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    // rfind with position 0 matches the ".moved-" prefix only at the start of the name.
    if (e.path().filename().string().rfind(".moved-", 0) != 0) continue;
    EXPECT_EQ(0700u, stat_of(e.path().string()).st_mode & 07777) << e.path();
    ++shut;
  }
  // Exactly two folders were moved aside and closed to 0700: the old config folder and the old log
  // folder.
  EXPECT_EQ(2u, shut);
  ::chmod(r.c_str(), root_st.st_mode & 07777);
}

TEST(Installer, FilesAreNotWrittenThroughANameMadeFirst) {
  context ctx{options()};
  ASSERT_TRUE(install_folders(ctx)) << ctx.error();
  // A link in place of the file's temporary name (as another user could put in a folder writable by
  // all, as the configuration folder was).
  const std::string dir = winport::root() + "/ProgramData/TAVI/config/", victim = winport::root() + "/victim";
  std::ofstream(victim) << "untouched";
  // The step must not write the key through the planted .tmp link: the victim keeps its text, and
  // a valid pair is still written.
  ASSERT_EQ(0, ::symlink(victim.c_str(), (dir + "tavi_tsa.key.tmp").c_str()));
  ASSERT_TRUE(install_saf_tsa(ctx)) << ctx.error();
  EXPECT_EQ("untouched", winport_test::read_file(victim));
  EXPECT_TRUE(tsa_files::read().belong_together());
}

TEST(Installer, DeliverablesAndBothSafLibraryFolders) {
  context ctx{options()};
  ASSERT_TRUE(install_all(ctx)) << ctx.error();
  const std::string r = winport::root(), built = built_lib_dir();
  const std::string product = r + "/Program Files (x86)/TAVI/TaviClientAll/";
  const std::string middleware = r + "/Program Files (x86)/TAVI/TaviMiddleware/";
  // Each installed file is the built one.
  const struct {
    std::string installed, source;
  } files[] = {
      {r + "/Windows/SysWOW64/libtavi_client_saf.so", built + "/../lib32/libtavi_client_saf.so"},
      {r + "/Windows/System32/libtavi_client_saf.so", built + "/../lib64/libtavi_client_saf.so"},
      {r + "/Windows/SysWOW64/libtavi_sof_client.so", built + "/libtavi_sof_client.so"},
      {r + "/Windows/System32/libtavi_sof_client.so", built + "/libtavi_sof_client.so"},
      {r + "/Windows/explorer", built_bin_dir() + "/explorer"},
      {product + "libtavi_common.so", built + "/libtavi_common.so"},
      {product + "libtavi_api.so", built + "/libtavi_api.so"},
      {middleware + "libtavi_skf_csp.so", built + "/libtavi_skf_csp.so"},
      {middleware + "libtavi_RegTaviCertificates.so", built + "/libtavi_RegTaviCertificates.so"},
      {middleware + "setupaide", built_bin_dir() + "/setupaide"},
  };
  // Each installed file must be non-empty, equal to its build output, and executable.
  for (const auto& f : files) {
    const std::string got = winport_test::read_file(f.installed);
    EXPECT_FALSE(got.empty()) << f.installed;
    EXPECT_TRUE(got == winport_test::read_file(f.source)) << f.installed;
    EXPECT_EQ(0, ::access(f.installed.c_str(), X_OK)) << f.installed;
  }
  // The two folders hold different libraries under one name: the SAF library and its proxy.
  EXPECT_NE(winport_test::read_file(files[0].installed), winport_test::read_file(files[1].installed));
  // The certificate manager goes where the device-watch service starts it from, when it was built.
  if (::access((built_bin_dir() + "/TaviCertManager").c_str(), X_OK) == 0) {
    EXPECT_EQ(0, ::access((product + "TaviCertManager").c_str(), X_OK));
    EXPECT_EQ(winport_test::read_file(built_bin_dir() + "/content/main.html"),
              winport_test::read_file(product + "content/main.html"));
  }
  // Both services start with the machine.
  for (const char* key : {"SYSTEM\\CurrentControlSet\\Services\\TaviApiAdapter",
                          "SYSTEM\\CurrentControlSet\\Services\\TAVIFrameworkV2"}) {
    // Start is read as a four-byte DWORD and must equal SERVICE_AUTO_START for both services.
    RegValue v = read(HKEY_LOCAL_MACHINE, key, "Start");
    ASSERT_EQ(4u, v.bytes.size()) << key;
    DWORD start = 0;
    std::memcpy(&start, v.bytes.data(), 4);
    EXPECT_EQ(DWORD(SERVICE_AUTO_START), start) << key;
  }
}

TEST(Installer, SharedRecordFilesKeepOnlyPlainFiles) {
  context ctx{options()};
  ASSERT_TRUE(install_folders(ctx)) << ctx.error();
  // Tuaa is writable by all: names another user made first, as a link and as a second name.
  const std::string tuaa = winport::root() + "/ProgramData/Tuaa/", victim = winport::root() + "/victim";
  std::ofstream(victim) << "untouched";
  // Any existing files under these names are removed so that a symbolic link and a hard link can
  // take their place.
  for (const char* name : {"tavi_user_act.ini", "acts/clients.txt"}) std::filesystem::remove(tuaa + name);
  ASSERT_EQ(0, ::symlink(victim.c_str(), (tuaa + "tavi_user_act.ini").c_str()));
  // A hard link shares the victim's inode, so its link count is 2. The step must leave a plain
  // file with a link count of 1 under each of these names.
  ASSERT_EQ(0, ::link(victim.c_str(), (tuaa + "acts/clients.txt").c_str()));
  struct stat st;
  std::ofstream(tuaa + "acts/actions_v2.txt") << "kept\n";
  // Another user's file: not kept.
  const bool other_user = ::geteuid() == 0 && winport_test::nobody_uid() != static_cast<uid_t>(-1);
  std::filesystem::create_directories(tuaa + "uploaded");
  std::ofstream(tuaa + "uploaded/actions.txt") << "theirs\n";
  if (other_user) {
    ASSERT_EQ(0, ::chown((tuaa + "uploaded/actions.txt").c_str(), winport_test::nobody_uid(), 0));
  }
  ASSERT_TRUE(install_user_action(ctx)) << ctx.error();
  if (other_user) {
    // A file owned by another user is not kept: root's empty file takes its place.
    EXPECT_EQ("", winport_test::read_file(tuaa + "uploaded/actions.txt"));
    ASSERT_EQ(0, ::lstat((tuaa + "uploaded/actions.txt").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
  }
  EXPECT_EQ("untouched", winport_test::read_file(victim));
  for (const char* name : {"tavi_user_act.ini", "acts/clients.txt"}) {
    ASSERT_EQ(0, ::lstat((tuaa + name).c_str(), &st)) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << name;
  }
  EXPECT_EQ("[main]\r\nlast_delay=0\r\n", winport_test::read_file(tuaa + "tavi_user_act.ini"));
  // A plain file owned by the installing user keeps its content, since keep_file leaves such files
  // alone.
  EXPECT_EQ("kept\n", winport_test::read_file(tuaa + "acts/actions_v2.txt"));
}

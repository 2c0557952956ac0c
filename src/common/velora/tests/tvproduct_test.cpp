/*
 * Tests the product path lookup, version and client-information readers, configuration parsing,
 * the monitor check and the machine id, all against a sandboxed root. The helpers in the anonymous
 * namespace build the inputs: path_of wraps the wide path lookup and can report its return code,
 * write_ofile produces the encrypted client-information file, and write_softinfo writes a small
 * INI-style version file. Registry values and files persist between calls, so later assertions
 * depend on what earlier steps wrote. For the same reason FoldersOfEveryIdAndEdition deletes the
 * architecture value it sets before it returns.
 */
#include <gtest/gtest.h>

#include <mbedtls/des.h>

#include <cstring>

#include "process_helpers.h"
#include "velora/exception.h"
#include "velora/tvproduct.h"

using namespace vtest;

namespace {

// Returns the looked-up path, or a fixed marker when the lookup returns nonzero, so a failed id is
// easy to see in EXPECT_EQ output. When rc is given it receives the raw return code, which is 0 on
// success and -1 below for unset registry values.
std::wstring path_of(int edition, int id, int* rc = nullptr) {
  // Zero-initialised so the buffer holds an empty string even if the lookup writes nothing.
  wchar_t buf[MAX_PATH] = {};
  int r = tavi_get_path_w(buf, edition, id);
  if (rc) *rc = r;
  return r == 0 ? std::wstring(buf) : L"<failed>";
}

std::string data_dir() { return winport::root() + "/ProgramData"; }

// The client-information file as the suite writes it: 3DES-ECB of the XML, zero-padded.
void write_ofile(const std::string& xml, const char* key = "q7wr2x9kt4pz8ymc3vb6hn5d") {
  // Pads the plaintext with NULs to a whole number of 8-byte DES blocks, which ECB requires; for
  // example, 60 bytes of XML become 64.
  std::string plain = xml;
  plain.resize((plain.size() + 7) / 8 * 8, '\0');
  std::string cipher(plain.size(), '\0');
  mbedtls_des3_context ctx;
  mbedtls_des3_init(&ctx);
  // The key string must supply 24 bytes, three 8-byte DES keys; both keys used in this file are 24
  // characters.
  mbedtls_des3_set3key_enc(&ctx, reinterpret_cast<const unsigned char*>(key));
  // In ECB mode each 8-byte block is encrypted on its own with no IV, so cipher has exactly the
  // padded plaintext's length.
  for (size_t i = 0; i < plain.size(); i += 8)
    mbedtls_des3_crypt_ecb(&ctx, reinterpret_cast<const unsigned char*>(plain.data() + i),
                           reinterpret_cast<unsigned char*>(&cipher[i]));
  mbedtls_des3_free(&ctx);
  // Creates the folder first, because an ofstream does not create missing directories.
  std::filesystem::create_directories(data_dir() + "/TAVI");
  std::ofstream(data_dir() + "/TAVI/OFile.dat", std::ios::binary) << cipher;
}

void write_softinfo(const std::string& folder, const std::string& version, const std::string& name) {
  std::filesystem::create_directories(folder);
  // Writes a [softinfo] section with softVersion and softName keys, the form that
  // tavi_get_soft_info reads back below.
  std::ofstream(folder + "/softinfo.dat") << "[softinfo]\nsoftVersion=" << version << "\nsoftName=" << name << "\n";
}

}  // namespace

TEST(TvProduct, FoldersOfEveryIdAndEdition) {
  std::wstring root = w(winport::root());
  std::wstring install = root + L"/Program Files (x86)/TAVI";
  std::wstring data = w(data_dir());
  // Each row pairs an edition and id with the exact expected path, trailing slash included. Ids 0,
  // 7 and 10, and id 13 with edition 0, expect a folder with no trailing slash.
  struct {
    int edition, id;
    std::wstring want;
  } cases[] = {
      {0, 0, install},
      {0, 7, install},
      {0, 1, install + L"/TAVICLIENT/"},
      {0, 2, data + L"/TAVI/"},
      {0, 4, data + L"/CertoraUpdateSvc/"},
      {0, 6, data + L"/Quelby/"},
      {1, 9, install + L"/TaviClientAll/"},
      {101, 9, install + L"/KelmoraClientAll/"},
      {109, 9, install + L"/VostrelClientAll/"},
      {113, 9, install + L"/TaviqeClientAll/"},
      {0, 10, data},
      {0, 11, data + L"/Tuaa/"},
      {0, 13, data},
      {1, 13, data + L"/TaviClient/"},
      {101, 13, data + L"/KelmoraClient/"},
      {109, 13, data + L"/VostrelClient/"},
      {113, 13, data + L"/TaviqeClient/"},
      {0, 14, install + L"/TaviMiddleware/"},
      {0, 15, data + L"/TaviMiddleware/"},
      {0, 16, root + L"/Users/" + w(winport::user_name()) + L"/AppData/LocalLow/TAVI/"},
  };
  // The streamed edition/id pair identifies which row failed.
  for (auto& c : cases) EXPECT_EQ(path_of(c.edition, c.id), c.want) << c.edition << "/" << c.id;

  int rc = 0;
  // With edition 0, id 9 needs the MainSoftName registry value; until set_reg adds it, the lookup
  // returns -1.
  path_of(0, 9, &rc);
  EXPECT_EQ(rc, -1);  // no MainSoftName
  set_reg(L"SOFTWARE\\TAVI\\trustPLX", L"MainSoftName", L"OwnClient");
  EXPECT_EQ(path_of(0, 9), install + L"/OwnClient/");
  // Id 3 also fails until its InstallDir value exists. After that, ids 3 and 5 return the registry
  // value as written, with no install root and no trailing slash.
  path_of(0, 3, &rc);
  EXPECT_EQ(rc, -1);
  set_reg(L"SOFTWARE\\CertoraUpdateService", L"InstallDir", L"/opt/certora update");
  set_reg(L"SOFTWARE\\Quelby", L"InstallDir", L"/opt/quelby");
  EXPECT_EQ(path_of(0, 3), L"/opt/certora update");
  EXPECT_EQ(path_of(0, 5), L"/opt/quelby");

  std::wstring out;
  // Returns a bool and yields the same folder as id 2.
  ASSERT_TRUE(tavi_get_data_path_w(out));
  EXPECT_EQ(out, data + L"/TAVI/");
  // Appends a file name to the folder of id 14.
  EXPECT_EQ(tavi_cat_path_w(L"tavi_client_https_service.exe", 14), install + L"/TaviMiddleware/tavi_client_https_service.exe");
  // This overload joins the relative path onto id 2's folder and returns an ANSI code-page string,
  // hence utf8_to_acp on the expectation.
  EXPECT_EQ(tavi_get_path("config/x.crl", 2, 0), winport::utf8_to_acp(data_dir()) + "/TAVI/config/x.crl");

  // A 32-bit machine has no "Program Files (x86)".
  const wchar_t* environment = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  // With PROCESSOR_ARCHITECTURE set to x86, the install root moves to "Program Files".
  set_reg(environment, L"PROCESSOR_ARCHITECTURE", L"x86");
  EXPECT_EQ(path_of(0, 14), root + L"/Program Files/TAVI/TaviMiddleware/");
  // Without the value the machine is a 64-bit one again, for the tests after this one.
  HKEY key = nullptr;
  // The value must be removed here because registry state carries over into the tests that follow.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, environment, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  RegDeleteValueW(key, L"PROCESSOR_ARCHITECTURE");
  RegCloseKey(key);
}

TEST(TvProduct, NarrowPathThatDoesNotConvertFails) {
  // The drive root comes from SystemDrive, so an unconvertible root makes the narrow lookup fail.
  std::string saved = std::getenv("SystemDrive");
  ::setenv("SystemDrive", "/tmp/\xF0\x9F\x98\x80", 1);  // U+1F600 has no code in 936
  // Prefilled so the test can show that a failed call clears the buffer to an empty string instead
  // of leaving the old text.
  char buf[256] = "left";
  EXPECT_EQ(tavi_get_path(buf, 0, 0), -1);
  EXPECT_STREQ(buf, "");
  ::setenv("SystemDrive", saved.c_str(), 1);
  // With SystemDrive restored, the narrow lookup succeeds again.
  EXPECT_EQ(tavi_get_path(buf, 0, 14), 0);
}

TEST(TvProduct, SoftInfoSources) {
  soft_info info{};
  // Nothing has been written yet, so the call returns a negative code.
  EXPECT_LT(tavi_get_soft_info(&info), 0);  // nothing installed
  // A softinfo file in the middleware data folder is reported with type 2 and its own version and
  // name.
  write_softinfo(data_dir() + "/TaviMiddleware/softinfo", "3.0.1.7", "Middleware");
  ASSERT_EQ(tavi_get_soft_info(&info), 0);
  EXPECT_STREQ(info.version, "3.0.1.7");
  EXPECT_STREQ(info.name, "Middleware");
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(tavi_get_soft_version(), 30001);

  write_ofile("<script><versiontype type=\"3\" version=\"2.1.0\"/></script>");
  soft_info client{};
  ASSERT_EQ(tavi_get_client_info(&client), 0);
  EXPECT_STREQ(client.version, "2.1.0.3");
  EXPECT_EQ(client.type, 3);
  ASSERT_EQ(tavi_get_soft_info(&info), 0);
  EXPECT_STREQ(info.version, "2.1.0.3");

  // The key comes from the setting: another key cannot read this file.
  set_reg(L"SOFTWARE\\TAVI", L"ClientInfoKey", L"abcdefghijklmnopqrstuvwx");
  // With ClientInfoKey set, decryption uses that key, so the file written with the default key
  // fails with a negative code other than -7.
  EXPECT_LT(tavi_get_client_info(&client), 0);
  EXPECT_NE(tavi_get_client_info(&client), -7);
  write_ofile("<script><versiontype type=\"5\" version=\"4.0.0\"/></script>", "abcdefghijklmnopqrstuvwx");
  ASSERT_EQ(tavi_get_client_info(&client), 0);
  EXPECT_STREQ(client.version, "4.0.0.5");
  // Well-formed XML with no versiontype element also fails.
  write_ofile("<script/>", "abcdefghijklmnopqrstuvwx");
  EXPECT_LT(tavi_get_client_info(&client), 0);

  // softinfo.dat below the data folder wins, joined with a separator.
  write_softinfo(data_dir() + "/softinfo", "5.6.7.8", "Client");
  ASSERT_EQ(tavi_get_soft_info(&info), 0);
  EXPECT_STREQ(info.version, "5.6.7.8");
  EXPECT_EQ(info.type, 8);
}

TEST(TvProduct, ParseConfigReadsCertificatesAndNamesMissingNodes) {
  std::string path = winport::root() + "/product.xml";
  // rootCANum promises two roots but only rootCA1 exists, so parsing throws and names the missing
  // node.
  std::ofstream(path) << "<config><rootCANum>2</rootCANum><rootCA1>AQID</rootCA1><CANum>0</CANum></config>";
  tavi::product::product_config cfg;
  try {
    tavi::product::parse_config(path.c_str(), cfg);
    FAIL() << "no exception";
  } catch (const velora::exception& e) {
    EXPECT_STREQ(e.message, "product::parse_config->node [rootCA2] not exist");
    EXPECT_EQ(e.code(), -49);
  }
  // The root certificate parsed before the throw stays in cfg; four base64 characters with no
  // padding give 3 bytes.
  ASSERT_EQ(cfg.root_cas.size(), 1u);
  EXPECT_EQ(cfg.root_cas[0]->length(), 3u);
  std::ofstream(path) << "<config><rootCANum>1</rootCANum><rootCA1>AQID</rootCA1><CANum>1</CANum><CA1>BAU=</CA1></config>";
  tavi::product::product_config ok;
  tavi::product::parse_config(path.c_str(), ok);
  EXPECT_EQ(ok.root_cas.size(), 1u);
  ASSERT_EQ(ok.cas.size(), 1u);
  EXPECT_EQ(ok.cas[0]->length(), 2u);
  // A file that does not exist also throws velora::exception.
  EXPECT_THROW(tavi::product::parse_config((path + ".missing").c_str(), ok), velora::exception);
}

TEST(TvProduct, MonitorCheckAndMachineId) {
  // No InstallPath value exists yet. After it is set, the folder alone is still not enough: the
  // monitor file inside it must exist too.
  EXPECT_FALSE(tavi_szca_monitor_installed());
  std::string dir = winport::root() + "/szca";
  std::filesystem::create_directories(dir);
  set_reg(L"SOFTWARE\\SZCA\\SZCA Certificate Management Tool", L"InstallPath", w(dir));
  EXPECT_FALSE(tavi_szca_monitor_installed());
  std::ofstream(dir + "/SZCAMonitor") << "x";
  EXPECT_TRUE(tavi_szca_monitor_installed());
  std::string a, b, c;
  // The id is 32 characters long, the same for repeated calls with one argument, and different for
  // another argument.
  EXPECT_EQ(tavi_get_machine_id("p", a), 0);
  tavi_get_machine_id("p", b);
  tavi_get_machine_id("q", c);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

/*
 * Tests tvc_sign_data, which writes a 64-byte SM2 signature (r, then s, 32 bytes each) made with
 * the library's built-in key; each signature is checked against the public key read from resource
 * file 102. With flag bit 0 clear the signature also covers Z, and with it set the data is signed
 * plainly. sign() wraps every call and checks that a failure writes nothing to the signature area
 * and reports length 0. LibraryCopy loads a private copy of the shared library with dlopen, so the
 * resource files and tavi_common.ini beside it can be left out or changed; the library's log is
 * then searched for the expected error lines.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sign_defaults.h"
#include "sm2_check.h"
#include "tavi_common.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<unsigned char>;

// Reads a whole file; a missing file yields an empty vector, which public_key's size check
// reports.
bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The library's own log, not the test log, which is where the error lines are looked for.
std::string log_path() { return winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/log/tavi_common.log"; }

std::string read_log() {
  std::ifstream f(log_path());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The library's public key (resource 102) as an OpenSSL SM2 key.
struct public_key {
  EVP_PKEY* pkey = nullptr;
  public_key() {
    bytes xy = read_bytes(winport_test::build_lib_dir() + "/tavi_common.BINARY.102");
    EXPECT_EQ(64u, xy.size());
    // The 64 bytes are X then Y; the 0x04 prefix makes the uncompressed point encoding that
    // OpenSSL expects for a public key.
    bytes oct{0x04};
    oct.insert(oct.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    // If any step fails, pkey stays null, which the tests assert against.
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
  }
  ~public_key() { EVP_PKEY_free(pkey); }
};

bool verify_with_z(EVP_PKEY* pkey, const bytes& msg, const bytes& rs) {
  // The signature is split into r at offset 0 and s at offset 32; any other length counts as not
  // verified.
  return rs.size() == 64 && sm2_check::verify_with_z(pkey, msg, rs.data(), rs.data() + 32);
}

bool verify_plain(EVP_PKEY* pkey, const bytes& msg, const bytes& rs) {
  return rs.size() == 64 && sm2_check::verify_plain(pkey, msg, rs.data(), rs.data() + 32);
}

using sign_fn = int (*)(int, const unsigned char*, int, unsigned char*, int*);

bytes sign(sign_fn fn, int flags, const bytes& data, int* rv) {
  // The 0xEE fill and n = -7 are sentinels, so a failure that writes either output can be
  // detected.
  bytes sig(64, 0xEE);
  int n = -7;
  *rv = fn(flags, data.data(), static_cast<int>(data.size()), sig.data(), &n);
  if (*rv != 0) {
    EXPECT_EQ(0, n);
    EXPECT_EQ(bytes(64, 0xEE), sig) << "signature area written on failure";
    return {};
  }
  EXPECT_EQ(64, n);
  return sig;
}

TEST(SignData, WithAndWithoutZVerifyAgainstThePublicKey) {
  public_key pub;
  ASSERT_NE(nullptr, pub.pkey);
  const bytes data{'t', 'a', 'v', 'i', ' ', 'd', 'a', 't', 'a'};
  int rv = 0;
  bytes with_z = sign(tvc_sign_data, 0, data, &rv);
  ASSERT_EQ(0, rv);
  bytes plain = sign(tvc_sign_data, 1, data, &rv);
  ASSERT_EQ(0, rv);
  EXPECT_TRUE(verify_with_z(pub.pkey, data, with_z));
  // Each signature verifies only in its own mode, which shows that the flag really switches Z on
  // and off.
  EXPECT_FALSE(verify_plain(pub.pkey, data, with_z));
  EXPECT_TRUE(verify_plain(pub.pkey, data, plain));
  EXPECT_FALSE(verify_with_z(pub.pkey, data, plain));
  bytes other = data;
  other.back() ^= 1;
  EXPECT_FALSE(verify_with_z(pub.pkey, other, with_z));

  // Empty data with Z: the signature covers Z alone.
  bytes z_only = sign(tvc_sign_data, 0, {}, &rv);
  ASSERT_EQ(0, rv);
  EXPECT_TRUE(verify_with_z(pub.pkey, {}, z_only));
  // Other flag bits do not matter.
  bytes plain2 = sign(tvc_sign_data, 3, data, &rv);
  ASSERT_EQ(0, rv);
  EXPECT_TRUE(verify_plain(pub.pkey, data, plain2));
}

TEST(SignData, BadArgumentsFail) {
  unsigned char sig[64];
  int n = 5;
  // The data pointer is null while the length is 3; the next call passes a negative length. Both
  // fail and reset n to 0.
  EXPECT_EQ(-1, tvc_sign_data(0, nullptr, 3, sig, &n));
  EXPECT_EQ(0, n);
  n = 5;
  EXPECT_EQ(-1, tvc_sign_data(0, sig, -1, sig, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(-1, tvc_sign_data(0, sig, 1, nullptr, &n));
  EXPECT_EQ(-1, tvc_sign_data(0, sig, 1, sig, nullptr));
}

TEST(SignData, BuildMakesBothResources) {
  // The build made the resources: an enciphered 48-byte private key and a 64-byte public key.
  EXPECT_EQ(48u, read_bytes(winport_test::build_lib_dir() + "/tavi_common.BINARY.101").size());
  EXPECT_EQ(64u, read_bytes(winport_test::build_lib_dir() + "/tavi_common.BINARY.102").size());
}

// A copy of the library in its own folder, loaded on its own, so its resources and setting can
// be changed without touching the build's.
class LibraryCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own for each test: a copy loaded before may still be mapped under its path.
    static int copies = 0;
    dir_ = winport_test::test_root() + "/libcopy" + std::to_string(++copies);
    fs::create_directories(dir_);
    const std::string lib = winport_test::build_lib_dir();
    fs::copy_file(lib + "/libtavi_common.so", dir_ + "/libtavi_common.so");
    // The library needs its log folder to exist before it can write the lines the tests look for.
    ASSERT_TRUE(winport::make_dirs(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/log"));
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }
  void copy_resource(int id) {
    const std::string name = "/tavi_common.BINARY." + std::to_string(id);
    fs::copy_file(winport_test::build_lib_dir() + name, dir_ + name);
  }
  void write_setting(const std::string& text) { std::ofstream(dir_ + "/tavi_common.ini") << text; }
  sign_fn load() {
    // RTLD_NOW resolves every symbol at load time; RTLD_LOCAL keeps this copy's symbols out of the
    // lookups of other loaded objects.
    handle_ = dlopen((dir_ + "/libtavi_common.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, handle_) << dlerror();
    return handle_ ? reinterpret_cast<sign_fn>(dlsym(handle_, "tvc_sign_data")) : nullptr;
  }

  std::string dir_;
  void* handle_ = nullptr;
};

std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    // Two lowercase hex digits per byte; b holds both digits plus the NUL.
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST_F(LibraryCopy, MissingPrivateKeyFileFails) {
  copy_resource(102);
  sign_fn fn = load();
  ASSERT_NE(nullptr, fn);
  int rv = 0;
  // Without resource 101 both modes fail, since each one needs the private key.
  sign(fn, 0, {1, 2, 3}, &rv);
  EXPECT_EQ(-1, rv);
  sign(fn, 1, {1, 2, 3}, &rv);
  EXPECT_EQ(-1, rv);
  EXPECT_NE(std::string::npos, read_log().find("[ERR]")) << read_log();
  EXPECT_NE(std::string::npos, read_log().find("[nubit/basic]["));
  EXPECT_NE(std::string::npos, read_log().find("velora::resource::get->FindResourceA [BINARY] 101\n"));
}

TEST_F(LibraryCopy, MissingPublicKeyFileFailsOnlyWithZ) {
  copy_resource(101);
  sign_fn fn = load();
  ASSERT_NE(nullptr, fn);
  int rv = 0;
  // Z is computed from the public key, so only the Z mode needs resource 102; the plain mode still
  // signs.
  sign(fn, 0, {1, 2, 3}, &rv);
  EXPECT_EQ(-1, rv);
  EXPECT_NE(std::string::npos, read_log().find("velora::resource::get->FindResourceA [BINARY] 102\n"));
  sign(fn, 1, {1, 2, 3}, &rv);
  EXPECT_EQ(0, rv);
}

TEST_F(LibraryCopy, CipherKeyComesFromTheSetting) {
  copy_resource(101);
  copy_resource(102);
  unsigned char key[16], iv[16];
  tavi_common::default_sign_cipher(key, iv);
  struct row {
    std::string setting;
    int rv;
  } rows[] = {
      {"[sign]\nkey = " + hex(key, 16) + "\niv = " + hex(iv, 16) + "\n", 0},  // the default, spelt out
      {"[other]\nkey = 00000000000000000000000000000000\n", 0},                 // not our section
      {"[sign]\nkey = 000102030405060708090a0b0c0d0e0f\n", -1},                 // wrong cipher key
      {"[sign]\nkey = 0001020304\n", -1},                                      // malformed
  };
  for (const auto& r : rows) {
    write_setting(r.setting);
    // Each row loads a fresh copy, so no row runs on state left by the load of the previous row.
    if (handle_) dlclose(handle_);
    sign_fn fn = load();
    ASSERT_NE(nullptr, fn);
    int rv = 0;
    bytes sig = sign(fn, 0, {9, 8, 7}, &rv);
    EXPECT_EQ(r.rv, rv) << r.setting;
    if (rv == 0) {
      public_key pub;
      // A signature made with the default key, whether it is spelt out or the section is absent,
      // verifies against the build's public key.
      EXPECT_TRUE(verify_with_z(pub.pkey, {9, 8, 7}, sig));
    }
  }
  const std::string log = read_log();
  EXPECT_NE(std::string::npos, log.find("[cryptology]["));
  // The two failing rows leave these lines: the wrong key leads to a failed decryption, and the
  // malformed one fails when the cipher context is set up.
  EXPECT_NE(std::string::npos, log.find("tvc_sign_data->TAVI_Openssl_Decrypt -57\n")) << log;
  EXPECT_NE(std::string::npos, log.find("tvc_sign_data->TAVI_Openssl_SymmAcquireContext -501\n")) << log;
  // The key is never logged.
  EXPECT_EQ(std::string::npos, log.find(hex(key, 16)));
}

}  // namespace

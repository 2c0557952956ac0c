// File names of named objects and service records in the runtime folders: files left by earlier
// runs must keep being found.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <string>

#include "winport/fs.h"
#include "winport/service.h"
#include "winport/sync.h"
#include "winport/text.h"

namespace {

// '~' and the first `bytes` of the SHA-256 of `name`, in upper-case hex.
std::string hashed(const std::string& name, size_t bytes) {
  // Gives '~' followed by two upper-case hex digits per byte. With bytes = 32 that is 65
  // characters; with 16 it is 33.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), md);
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "~";
  for (size_t i = 0; i < bytes; ++i) {
    // The high nibble comes first, then the low one.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Checks only that the path exists, not its type or permissions.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

TEST(ObjectNames, NamedObjectFilesAreEscapedOrHashed) {
  std::string long_name(201, 'n');
  const struct {
    std::string name;
    std::string dir;
    std::string file;
  } cases[] = {
      {"wp_names-1", winport::session_object_dir(winport::current_session_id()), "wp_names-1"},
      {"Local\\wp names.2", winport::session_object_dir(winport::current_session_id()), "wp%20names%2E2"},
      {"Global\\wp\xC3\xA9~", winport::global_object_dir(), "wp%C3%A9%7E"},
      {std::string(200, 'm'), winport::session_object_dir(winport::current_session_id()), std::string(200, 'm')},
      {long_name, winport::session_object_dir(winport::current_session_id()), hashed(long_name, 32)},
      // Escaping makes it longer than the limit: the whole name is hashed.
      {std::string(67, '.'), winport::session_object_dir(winport::current_session_id()),
       hashed(std::string(67, '.'), 32)},
  };
  for (const auto& c : cases) {
    // Creating the named mutex makes its file in the folder.
    HANDLE h = CreateMutexW(nullptr, FALSE, winport::utf8_to_wide(c.name).c_str());
    ASSERT_NE(nullptr, h) << c.name;
    EXPECT_TRUE(exists(c.dir + "/" + c.file)) << c.name << " -> " << c.file;
    CloseHandle(h);
  }
}

TEST(ObjectNames, ServiceRecordsAreEscapedOrHashedFromTheFoldedName) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(nullptr, m);
  const struct {
    // Names are upper-cased before escaping or hashing. A 60-character name is kept, while 61
    // characters is hashed as the upper-cased name with 16 bytes.
    std::wstring name;
    std::string file;
  } cases[] = {
      {L"WpNames svc", "WPNAMES%20SVC"},
      {std::wstring(60, L'r'), std::string(60, 'R')},
      {std::wstring(61, L'r'), hashed(std::string(61, 'R'), 16)},
  };
  for (const auto& c : cases) {
    SC_HANDLE s = CreateServiceW(m, c.name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(nullptr, s) << GetLastError();
    EXPECT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    // The .st record is checked after the start.
    EXPECT_TRUE(exists(winport::runtime_dir() + "/svc/" + c.file + ".st")) << c.file;
    EXPECT_TRUE(DeleteService(s));
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
}

// A key inserted and removed, as the certificate manager's key-loading task handles it: another
// process sees the key in the shared key block, and the user's "MY" store holds the key's
// certificates bound to the suite's provider while it is in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TAVIService.h"
#include "certmgr_fixture.h"
#include "tavi_common.h"
#include "vkey_fixture.h"
#include "winport/testing.h"

namespace {

// Another process: the shared key block holds the device number, type and serial of argv.
WINPORT_TEST_CHILD(shared_block_holds) {
  // The three arguments after the program name are the expected device number, type and serial;
  // exit codes 10 to 14 tell the parent which step failed, and only 0 means every field matched.
  if (argc != 4 || tvc_ukey_shared_init() != 0) return 10;
  int no = 0, type = 0;
  char sn[16] = {};
  if (tvc_ukey_shared_get_dev_no(&no) != 0 || tvc_ukey_shared_get_dev_type(&type) != 0 ||
      tvc_ukey_shared_get_dev_sn(sn) != 0)
    return 11;
  if (std::to_string(no) != argv[1]) return 12;
  if (std::to_string(type) != argv[2]) return 13;
  // sn is zero-filled and read as a C string, so the comparison stops at the first zero byte.
  if (std::string(sn) != argv[3]) return 14;
  return 0;
}

struct expected_cert {
  const wchar_t* friendly_name;
  const wchar_t* container;
  DWORD key_spec;
};

// want is taken by value so it can be sorted; ASSERT_EQ on the sizes returns early, so the loop
// never indexes past either vector.
void expect_bound(std::vector<expected_cert> want) {
  auto got = certmgr_fixture::bound_certs();
  ASSERT_EQ(got.size(), want.size());
  // Both sides are sorted by container, so the order the store returns certificates in does not
  // matter; each case's containers are distinct, which keeps the pairing unambiguous.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.container < b.container; });
  // The container is wrapped in std::wstring because comparing the raw wchar_t pointers would
  // order by address, not by text.
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return std::wstring(a.container) < b.container; });
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].friendly_name, want[i].friendly_name);
    EXPECT_EQ(got[i].container, want[i].container);
    EXPECT_EQ(got[i].key_spec, want[i].key_spec);
  }
}

TEST(KeyInsertion, Sm2KeyThenRsaKey) {
  ASSERT_TRUE(certmgr_fixture::install());
  ASSERT_EQ(tvc_ukey_shared_init(), 0);
  TAVIService* s = TAVIService::GetInstance();
  s->SetContainerRetryDelay(10);
  struct key_case {
    const char* profile;
    const char* id;
    std::vector<expected_cert> certs;
  } cases[] = {
      {"sm2", "E2ESM2",
       {{L"测试用户(签名证书-SM2)", L"LAB_USERCERT_SIG", AT_SIGNATURE},
        {L"测试用户(加密证书-SM2)", L"LAB_USERCERT_ENC", AT_KEYEXCHANGE}}},
      {"rsa1024", "E2ERSA",
       {{L"RSA1024 Test User(签名证书-1024)", L"LAB_USERCERT_SIG", AT_SIGNATURE},
        {L"RSA1024 Test User(加密证书-1024)", L"LAB_USERCERT_ENC", AT_KEYEXCHANGE}}},
  };
  // The number is read once before the loop and raised once per insertion, so each inserted key is
  // expected to get the next device number.
  int no = 0;
  tvc_ukey_shared_get_dev_no(&no);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    ASSERT_TRUE(vkey_fixture::make_key(c.profile, c.id));
    certmgr_fixture::run_key_loading(s);
    ++no;
    EXPECT_EQ(s->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
    EXPECT_EQ(winport_test::run_child("shared_block_holds", {std::to_string(no), "16", c.id}), 0);
    expect_bound(c.certs);
    ASSERT_TRUE(s->GetDevice());
    EXPECT_EQ(s->GetDevice()->GetDataFile().length(), 25600u);

    ASSERT_TRUE(vkey_fixture::remove(c.id));
    certmgr_fixture::run_key_loading(s);
    EXPECT_EQ(s->GetState(TAVIService::kScanSlot), TAVIService::kDeviceRemoved);
    EXPECT_FALSE(s->GetDevice());
    // After removal the block still holds the last device number, but its type is -1 and its
    // serial is empty.
    EXPECT_EQ(winport_test::run_child("shared_block_holds", {std::to_string(no), "-1", ""}), 0);
    EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
  }
}

}  // namespace

// The key device on each road: information texts, PIN tries, login and logout, PIN change,
// labels, user data files, the list of keys and control commands.
#include <regex>

#include "sof_calls.h"

namespace {

using namespace sof_test;

constexpr uint32_t kInfoRoom = 8192;

class SofDevice : public SofRoadTest {
 protected:
  Reply info(Runner& sof, uint32_t type, uint32_t room = kInfoRoom) {
    return sof.call("SOF_GetDeviceInfo", {S(kSm2), U(type), Out(room), Len(room)});
  }
  uint32_t tries(Runner& sof) {
    Reply r = sof.call("SOF_GetPinRetryCount", {S(kSm2), Len(0)});
    EXPECT_EQ(r.rv, 0u);
    return r.value(0);
  }
};

TEST_P(SofDevice, InformationTexts) {
  Runner sof(road());
  open(sof);
  uint32_t rv = 1;
  const std::string devices = [&] {
    bytes b = fetch(sof, "SOF_Ext_EnumDevice", {}, &rv);
    return std::string(b.begin(), b.end());
  }();
  ASSERT_EQ(rv, 0u);
  struct Case {
    uint32_t type;
    const char* pattern;
  };
  const Case cases[] = {
      {0x201, "USB Smart Card"}, {0x204, ".+"},           {0x205, "2\\.10"},        {0x206, "[0-9]+\\.[0-9]+"},
      {0x208, "[^,;]+"},         {0x209, "0x[0-9A-F]{8}"}, {0x20A, "0x[0-9A-F]{8}"}, {0x20B, "0x[0-9A-F]{8}"},
      {0x20C, "[1-9][0-9]*"},    {0x20D, "[0-9]+"},
  };
  for (const Case& c : cases) {
    Reply r = info(sof, c.type);
    ASSERT_EQ(r.rv, 0u) << std::hex << c.type;
    const std::string text = r.text(0);
    EXPECT_EQ(r.value(1), text.size());
    EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << std::hex << c.type << ": " << text;
    if (c.type == 0x208) {
      EXPECT_NE(devices.find(text + ","), std::string::npos) << devices;
    }
  }
  EXPECT_EQ(info(sof, 0x201).value(1), 14u);
  for (uint32_t type : {0x202u, 0x203u, 0x207u, 0x20Eu}) {
    Reply r = info(sof, type);
    EXPECT_EQ(r.rv, 0x0B000002u) << std::hex << type;
    EXPECT_EQ(r.value(1), 0u);
  }
  Reply r = info(sof, 0x201, kInfoRoom - 1);
  EXPECT_EQ(r.rv, 0x0B000200u);
  EXPECT_EQ(r.value(1), kInfoRoom - 1);
  EXPECT_EQ(sof.call("SOF_GetDeviceInfo", {S("NO_SUCH_CONTAINER"), U(0x201), Out(kInfoRoom), Len(kInfoRoom)}).rv,
            0x0B000310u);
  EXPECT_EQ(sof.call("SOF_Ext_Control", {S(kSm2), S("beep"), S("on")}).rv, 0x0B000002u);
  EXPECT_EQ(sof.call("SOF_Ext_Control", {S(kSm2), Null(), S("on")}).rv, 0x0B000403u);
}

TEST_P(SofDevice, PinTriesLoginLogoutAndChange) {
  Runner sof(road());
  open(sof);
  const char* pin = vkey_fixture::kUserPin;
  EXPECT_EQ(sof.call("SOF_Ext_isLogin", {S(kSm2), U(0)}).rv, kNotLoggedIn);
  EXPECT_EQ(sof.call("SOF_Login", {S(kSm2), S("00000000")}).rv, 0x0B000401u);
  EXPECT_EQ(tries(sof), 9u);
  EXPECT_EQ(sof.call("SOF_Login", {S(kSm2), S(pin)}).rv, 0u);
  EXPECT_EQ(tries(sof), 10u);
  EXPECT_EQ(sof.call("SOF_Ext_isLogin", {S(kSm2), U(7)}).rv, 0u);
  // Logging out takes the user out whatever container is named.
  EXPECT_EQ(sof.call("SOF_Ext_Logout", {S("ANY_NAME"), U(0)}).rv, 0u);
  EXPECT_EQ(sof.call("SOF_Ext_isLogin", {S(kSm2), U(0)}).rv, kNotLoggedIn);
  // Empty passwords are refused before the key is asked; a wrong old one uses a try.
  EXPECT_EQ(sof.call("SOF_ChangePassWd", {S(kSm2), S(""), S("11223344")}).rv, 0x0B000201u);
  EXPECT_EQ(sof.call("SOF_ChangePassWd", {S(kSm2), S(pin), S("")}).rv, 0x0B000201u);
  EXPECT_EQ(sof.call("SOF_Login", {S(kSm2), S("")}).rv, 0x0B000201u);
  EXPECT_EQ(tries(sof), 10u);
  EXPECT_EQ(sof.call("SOF_ChangePassWd", {S(kSm2), S("00000000"), S("11223344")}).rv, 0x0B000401u);
  EXPECT_EQ(sof.call("SOF_ChangePassWd", {S(kSm2), S(pin), S("11223344")}).rv, 0u);
  EXPECT_EQ(sof.call("SOF_Login", {S(kSm2), S(pin)}).rv, 0x0B000401u);
  EXPECT_EQ(sof.call("SOF_Login", {S(kSm2), S("11223344")}).rv, 0u);
  EXPECT_EQ(sof.call("SOF_ChangePassWd", {S(kSm2), S("11223344"), S(pin)}).rv, 0u);
  EXPECT_EQ(sof.call("SOF_GetPinRetryCount", {S(kSm2), Null()}).rv, 0x0B000403u);
  // The name reaches the key: a container it does not hold has no count.
  EXPECT_EQ(sof.call("SOF_GetPinRetryCount", {S("NO_SUCH_CONTAINER"), Len(0)}).rv, 0x0B000310u);
  EXPECT_EQ(sof.call("SOF_GetPinRetryCount", {S(""), Len(0)}).rv, 0x0B000310u);
}

TEST_P(SofDevice, LabelsAndUserDataFiles) {
  Runner sof(road());
  open(sof);
  uint32_t rv = 1;
  const bytes label = fetch(sof, "SOF_Ext_ReadLabel", {S(kSm2), X(of("CA_CERT")), U(7), U(9)}, &rv);
  EXPECT_EQ(rv, 0u);
  EXPECT_EQ(label, fixture("ca_public1"));
  // The scan container's certificates are labels of types 7 and 8.
  EXPECT_EQ(fetch(sof, "SOF_Ext_ReadLabel", {S(kScan), X(of(kScan)), U(16), U(7)}, &rv), fixture("rsa_by_sm2ca_sig"));
  fetch(sof, "SOF_Ext_ReadLabel", {S(kSm2), X(of("NO_LABEL")), U(8), U(9)}, &rv);
  EXPECT_EQ(rv, 0x0B000310u);

  // File (1, 44): written as Base64 text with the PIN, read back as bytes.
  const std::string pin = vkey_fixture::kUserPin;
  const bytes data = of("user data through SOF");
  const bytes text = of("dXNlciBkYXRhIHRocm91Z2ggU09G");
  auto write = [&](const bytes& t, const std::string& p) {
    return sof.call("SOF_Ext_WriteUsrDataFile",
                    {S(kSm2), X(of(p)), U(p.size()), U(1), U(44), U(100), U(t.size()), X(t)}).rv;
  };
  auto read = [&](uint32_t offset, uint32_t n) {
    return sof.call("SOF_Ext_ReadUsrDataFile", {S(kSm2), U(1), U(44), U(offset), U(n), Out(n)});
  };
  ASSERT_EQ(write(text, pin), 0u);
  Reply r = read(100, uint32_t(data.size()));
  EXPECT_EQ(r.rv, 0u);
  EXPECT_EQ(r.out(0), data);
  // Text that is not Base64 writes nothing; the Base64 setting does not matter.
  EXPECT_EQ(write(of("not*base64!"), pin), 0x0B000201u);
  ASSERT_EQ(sof.call("SOF_SetSignMethod", {U(16)}).rv, 0u);
  EXPECT_EQ(write(text, "00000000"), 0x0B000401u);
  EXPECT_EQ(read(100, uint32_t(data.size())).out(0), data);
  EXPECT_EQ(read(1020, 16).rv, 0x0B000201u);  // past the file's end
  EXPECT_EQ(sof.call("SOF_Ext_ReadUsrDataFile", {S(kSm2), U(1), U(45), U(0), U(4), Out(4)}).rv, 0x0B000310u);
}

INSTANTIATE_TEST_SUITE_P(Roads, SofDevice, ::testing::Values(Road::direct), road_label);

// devprobe answers for the attached key; without one the type is 0 and the result a failure.
TEST_F(SofTest, DeviceTypeOfTheAttachedKey) {
  Runner sof(Road::direct);
  Reply r = sof.call("SOF_Ext_GetDeviceType", {Len(99)});
  EXPECT_EQ(r.rv, 0u);
  EXPECT_EQ(r.value(0), 16u);
  vkey_fixture::remove(kKeyId);
  r = sof.call("SOF_Ext_GetDeviceType", {Len(99)});
  EXPECT_EQ(r.rv, 0x0B000001u);
  EXPECT_EQ(r.value(0), 0u);
  EXPECT_EQ(sof.call("SOF_Ext_GetDeviceType", {Null()}).rv, 0x0B000403u);
}

}  // namespace

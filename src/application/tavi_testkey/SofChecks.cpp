// Items 30 to 32: data signature, PKCS#7 message signature and envelope through the SOF interface,
// each for the container of the SOF user list's first entry.
#include <cstring>
#include <cwchar>
#include <vector>

#include "KeyCheck.h"
#include "tavi_sof_client/sof_api.h"

namespace {

// The seven bytes that every check signs or encrypts and then compares against; kDataLen is 7.
const uint8_t kData[] = {1, 2, 3, 4, 5, 6, 7};
constexpr SOF_UINT kDataLen = sizeof kData;

// Formats one index into a template; the index is cast to int to match its %d. A failed swprintf,
// such as output too long for 256 characters, gives an empty string.
std::wstring Numbered(const wchar_t* format, size_t index) {
  wchar_t buffer[256];
  int n = std::swprintf(buffer, sizeof buffer / sizeof buffer[0], format, int(index));
  return n < 0 ? std::wstring() : std::wstring(buffer, size_t(n));
}

// A check passes only when the returned length is the expected one and the bytes are equal.
bool Same(const uint8_t* got, SOF_UINT got_len, const uint8_t* want, SOF_UINT want_len) {
  // The length test runs first, so memcmp reads want_len bytes of each buffer only when the
  // lengths match.
  return got_len == want_len && std::memcmp(got, want, want_len) == 0;
}

}  // namespace

// Appends, without clearing, each non-empty piece found between whole occurrences of the
// delimiter. For "a&&&&&&b" with "&&&" the pieces are "a" and "b"; the empty piece between the two
// delimiters is dropped.
void SplitString(const std::string& text, std::vector<std::string>& pieces, const std::string& delimiter) {
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return;
  }
  // Leading characters are skipped as a set of the delimiter's characters, so "|a||b" with "||"
  // starts at "a".
  size_t at = text.find_first_not_of(delimiter);
  while (at != std::string::npos && at < text.size()) {
    size_t next = text.find(delimiter, at);
    std::string piece = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (!piece.empty()) pieces.push_back(piece);
    if (next == std::string::npos) break;
    at = next + delimiter.size();
  }
}

// Adds at most one name: the second field of the first "&&&" entry, and only when that entry
// splits into exactly two "||" fields. For "x||c1&&&y||c2" the list gets "c1".
void ParseSofUserList(const std::string& text, std::vector<std::string>& list) {
  std::vector<std::string> entries;
  SplitString(text, entries, "&&&");
  if (entries.empty()) return;
  std::vector<std::string> parts;
  SplitString(entries[0], parts, "||");
  if (parts.size() == 2) list.push_back(parts[1]);
}

// Asks for the length with a null buffer, then fills a zeroed buffer one byte longer. Only a
// failed length query returns false; a parse that finds nothing leaves the list empty, which
// callers check.
bool GetSofContainerList(std::vector<std::string>& list) {
  SOF_UINT len = 0;
  if (SOF_GetUserList(nullptr, &len) != SOR_OK) return false;
  std::vector<char> buffer(size_t(len) + 1, '\0');
  SOF_GetUserList(buffer.data(), &len);
  // The last byte is forced to a terminator, so the string built next always stops inside the
  // buffer.
  buffer.back() = '\0';
  ParseSofUserList(std::string(buffer.data()), list);
  return true;
}

// For each container: log in with pin_, set the sign method, sign kData, export the user
// certificate and verify the signature with it. A failed login ends the whole check; a failure in
// the later steps reports and goes on to the next container.
void KeyCheck::TestSofSignData() {
  std::vector<std::string> list;
  if (!GetSofContainerList(list) || list.empty()) {
    AppendOutput(L"国密SOF接口纯数据签名验签失败:枚举容器失败!");
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const char* name = list[i].c_str();
    if (SOF_Login(name, pin_.c_str()) != SOR_OK) {
      AppendOutput(Numbered(L"国密SOF接口 %d 纯数据签名验签失败:密码不正确!", i));
      return;
    }
    SOF_SetSignMethod(131585);
    std::vector<uint8_t> sig(8192, 0), cert(2048, 0);
    // Each length carries the buffer's capacity in and the written length out.
    SOF_UINT sig_len = SOF_UINT(sig.size()), cert_len = SOF_UINT(cert.size());
    // The && chain skips the remaining calls after the first failure and reports one combined
    // result.
    bool ok = SOF_SignData(name, kData, kDataLen, sig.data(), &sig_len) == SOR_OK &&
              SOF_ExportUserCert(name, cert.data(), &cert_len) == SOR_OK &&
              SOF_VerifySignedData(cert.data(), cert_len, kData, kDataLen, sig.data(), sig_len) == SOR_OK;
    AppendOutput(Numbered(ok ? L"第30项[国密SOF接口 %d 纯数据签名验签]测试成功!" : L"国密SOF接口 %d 纯数据验签失败!", i));
  }
}

// Signs twice per container. The first message, with mode 1, is verified against kData, and its
// failure is only reported. The second, with mode 0, is verified without supplied data and then
// queried for items 1 to 3. Item 1 must equal kData, item 2 (if returned) must equal the exported
// certificate, and item 3 need only be returned.
void KeyCheck::TestSofSignMessage() {
  std::vector<std::string> list;
  if (!GetSofContainerList(list) || list.empty()) {
    AppendOutput(L"国密SOF接口P7消息签名验签失败:枚举容器失败!");
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const char* name = list[i].c_str();
    if (SOF_Login(name, pin_.c_str()) != SOR_OK) {
      AppendOutput(Numbered(L"国密SOF接口 %d P7消息签名验签失败:密码不正确!", i));
      return;
    }
    SOF_SetSignMethod(131585);
    std::vector<uint8_t> msg(8192, 0);
    SOF_UINT msg_len = SOF_UINT(msg.size());
    if (SOF_SignMessage(1, name, kData, kDataLen, msg.data(), &msg_len) != SOR_OK ||
        SOF_VerifySignedMessage(msg.data(), msg_len, kData, kDataLen) != SOR_OK)
      AppendOutput(Numbered(L"国密SOF接口 %d P7消息验签失败!", i));
    // Reset to the full capacity because the first signing left that message's length here.
    msg_len = SOF_UINT(msg.size());
    if (SOF_SignMessage(0, list[0].c_str(), kData, kDataLen, msg.data(), &msg_len) != SOR_OK ||
        SOF_VerifySignedMessage(msg.data(), msg_len, nullptr, 0) != SOR_OK) {
      AppendOutput(Numbered(L"国密SOF接口 %d P7消息签名失败!", i));
      continue;
    }
    // info_len is set to the capacity once; each query then leaves its output length in it for the
    // next query.
    std::vector<uint8_t> info(8192, 0);
    SOF_UINT info_len = SOF_UINT(info.size());
    if (SOF_GetInfoFromSignedMessage(msg.data(), msg_len, 1, info.data(), &info_len) != SOR_OK) {
      AppendOutput(Numbered(L"国密SOF接口 %d P7消息签名验签失败:解析原文出错!", i));
      return;
    }
    if (!Same(info.data(), info_len, kData, kDataLen)) {
      AppendOutput(Numbered(L"国密SOF接口 %d P7消息签名验签失败:解析出的原文不对!", i));
      return;
    }
    // The signer's certificate is asked for with the length the content query left.
    if (SOF_GetInfoFromSignedMessage(msg.data(), msg_len, 2, info.data(), &info_len) == SOR_OK) {
      std::vector<uint8_t> cert(2048, 0);
      SOF_UINT cert_len = SOF_UINT(cert.size());
      if (SOF_ExportUserCert(name, cert.data(), &cert_len) != SOR_OK) {
        AppendOutput(Numbered(L"国密SOF接口 %d P7消息签名验签失败:获取签名证书失败!", i));
        return;
      }
      if (!Same(info.data(), info_len, cert.data(), cert_len)) {
        AppendOutput(Numbered(L"国密SOF接口 %d P7消息签名验签失败:解析出的原文不对!", i));
        return;
      }
    }
    // Like query 2, this query starts from the length that the previous query left.
    if (SOF_GetInfoFromSignedMessage(msg.data(), msg_len, 3, info.data(), &info_len) != SOR_OK) {
      AppendOutput(Numbered(L"国密SOF接口 %d P7消息签名验签失败:解析签名值出错!", i));
      return;
    }
    AppendOutput(Numbered(L"第31项[国密SOF接口 %d P7消息签名验签]测试成功!", i));
  }
}

// Exports the container's exchange certificate, encrypts kData to it, decrypts with the container
// and compares the result with kData. Export, encrypt or decrypt failures report and try the next
// container.
void KeyCheck::TestSofEnvelope() {
  std::vector<std::string> list;
  if (!GetSofContainerList(list) || list.empty()) {
    AppendOutput(L"国密SOF接口P7加解密失败:枚举容器失败!");
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const char* name = list[i].c_str();
    if (SOF_Login(name, pin_.c_str()) != SOR_OK) {
      AppendOutput(Numbered(L"国密SOF接口 %d P7加解密失败:密码不正确!", i));
      return;
    }
    SOF_SetEncryptMethod(258);
    std::vector<uint8_t> env(8192, 0), cert(2048, 0), plain(8192, 0);
    SOF_UINT env_len = SOF_UINT(env.size()), cert_len = SOF_UINT(cert.size()), plain_len = SOF_UINT(plain.size());
    if (SOF_ExportExChangeUserCert(name, cert.data(), &cert_len) != SOR_OK) {
      AppendOutput(Numbered(L"国密SOF接口 %d P7加解密失败:导出加密证书出错!", i));
      continue;
    }
    if (SOF_EncryptData(cert.data(), cert_len, kData, kDataLen, env.data(), &env_len) != SOR_OK) {
      AppendOutput(Numbered(L"国密SOF接口 %d P7加解密失败:加密出错!", i));
      continue;
    }
    if (SOF_DecryptData(name, env.data(), env_len, plain.data(), &plain_len) != SOR_OK) {
      AppendOutput(Numbered(L"国密SOF接口 %d P7加解密失败:解密出错!", i));
      continue;
    }
    AppendOutput(Numbered(Same(plain.data(), plain_len, kData, kDataLen) ? L"第32项[国密SOF接口 %d P7加解密]测试成功!"
                                                                         : L"国密SOF接口 %d P7加解密失败:解密出的原文不对!",
                          i));
    // Ends the loop once one container has reached the comparison.
    return;
  }
}

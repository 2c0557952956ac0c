/*
 * Runs a numbered check of a hardware key and reports each item as a line of text in the host's
 * view. TestKey takes the PIN, finds and opens the device, then runs the device items, the
 * installation items, the SOF items and the trust service number, in that order, all sharing one
 * Run. Flags that early items set in the Run decide which later items run and which are reported
 * as skipped: the SM2 flag, the PIN result, the certificate buffers and the registered store
 * contexts. The PIN is held in pin_ in the thread's ANSI code page and is wiped at the end of
 * every run and on destruction. Every wait goes through Sleep, so CheckTiming can replace real
 * delays.
 */
#include "KeyCheck.h"
#include "KeyCheckRun.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "devprobe/devprobe.h"
#include "tavi_api.h"
#include "tavi_sof_client/sof_api.h"
#include "winport/cert.h"
#include "winport/error.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/registry.h"
#include "winport/scard.h"
#include "winport/shell.h"
#include "winport/sync.h"
#include "winport/sysinfo.h"
#include "winport/timing.h"
#include "winport/text.h"
#include "winport/ui.h"

namespace {

const uint8_t kTestData[] = "TAVI_TEST_DATA";
// Length of the text without its terminator, so 14 of the array's 15 bytes are signed or sealed.
constexpr unsigned kTestDataLen = 14;
// Only opened, never created: if it exists, the certificate manager is taken to be running.
const wchar_t kManagerMutex[] = L"TAVI数字证书客户端";
// The lock that RegistrationCheck opens, waits on and gives back to tell when the manager's
// registration has ended.
const wchar_t kComLock[] = L"TAVI_COM_LOCK_20100117";
// Compared with the signing certificate's signature algorithm; a match sets sm3_signed and so
// keeps the CryptoAPI items from running.
const char kSm2WithSm3[] = "1.2.156.10197.1.501";

std::wstring Format(const wchar_t* format, ...) {
  wchar_t buffer[512];
  va_list args;
  va_start(args, format);
  // vswprintf returns a negative count when the text does not fit in 512 wide characters, so an
  // overlong line comes back as an empty string.
  int n = std::vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
  va_end(args);
  return n < 0 ? std::wstring() : std::wstring(buffer, size_t(n));
}

std::string ToAcp(const std::wstring& text) {
  if (text.empty()) return std::string();
  // The length is passed explicitly, so the count excludes a terminator and the string holds no
  // trailing null; a failed conversion gives an empty string.
  int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), int(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring FromAcp(const std::string& text) {
  if (text.empty()) return std::wstring();
  // Same scheme as ToAcp in reverse, used to show bytes taken from a certificate.
  int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text.c_str(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_THREAD_ACP, 0, text.c_str(), int(text.size()), &out[0], n);
  return out;
}

}  // namespace


KeyCheck::KeyCheck(CheckHost& host, CheckTiming timing) : host_(host), timing_(std::move(timing)) {}

KeyCheck::~KeyCheck() { OPENSSL_cleanse(&pin_[0], pin_.size()); }

// Uses the injected sleep when CheckTiming supplies one, otherwise the real system sleep.
void KeyCheck::Sleep(int ms) {
  if (timing_.sleep)
    timing_.sleep(ms);
  else
    ::Sleep(DWORD(ms));
}

void KeyCheck::Pause() { Sleep(timing_.pause_ms); }

// Without a view nothing is recorded. Otherwise the whole accumulated text is sent again on each
// call, with a blank line after every entry.
void KeyCheck::AppendOutput(const std::wstring& text) {
  if (!host_.HasView()) return;
  output_ += text;
  output_ += L"\r\n\r\n";
  host_.SetOutput(output_);
}

void KeyCheck::Line(const wchar_t* text, bool pause) {
  AppendOutput(text);
  if (pause) Pause();
}

LONG EnumReaderNames(ReaderNameList* list) {
  if (!list) return SCARD_E_INVALID_PARAMETER;
  list->names.clear();
  list->count = 0;
  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) return rv;
  // The count passed in is in wide characters. The reader list comes back as a multi-string of
  // null-terminated names ending in an empty name.
  std::vector<wchar_t> buffer(131080, L'\0');
  DWORD chars = DWORD(buffer.size());
  rv = SCardListReadersW(context, nullptr, buffer.data(), &chars);
  SCardReleaseContext(context);
  // No readers present counts as success with count 0.
  if (rv == SCARD_E_NO_READERS_AVAILABLE) return 0;  // an empty list
  if (rv != SCARD_S_SUCCESS) return rv;
  size_t end = std::min<size_t>(chars, buffer.size());
  // Walks the multi-string, stopping at the empty name or after kMaxNames names. For example,
  // L"A\0BC\0\0" gives the names A and BC, with at moving 0, 2, 5.
  for (size_t at = 0; at < end && buffer[at] != L'\0' && list->count < ReaderNameList::kMaxNames;) {
    size_t len = std::wcslen(&buffer[at]);
    // A name over kMaxName stops the walk, keeping the names found so far in count, and returns an
    // error.
    if (len > size_t(ReaderNameList::kMaxName)) {
      list->count = int(list->names.size());
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    list->names.emplace_back(&buffer[at], len);
    list->count = int(list->names.size());
    at += len + 1;
  }
  return 0;
}

void KeyCheck::ListReaders() {
  ReaderNameList list;
  LONG rv = EnumReaderNames(&list);
  std::wstring text;
  if (rv == 0) {
    text = Format(L"发现 %d 个读卡器, 列表如下: \r\n", list.count);
    for (const std::wstring& name : list.names) text += name + L"\r\n";
    text += L"\r\n";
  } else {
    text = Format(L"获取读卡器信息失败, 返回错误码: 0x%x \r\n", unsigned(rv));
  }
  AppendOutput(text);
}

// Called on every exit from TestKey, including the failure exits, so the buttons come back and the
// PIN is wiped each time.
void KeyCheck::FinishRun() {
  AppendOutput(L"==========测试完毕，可以拔出Key==========");
  Pause();
  host_.SetButtonsEnabled(true);
  OPENSSL_cleanse(&pin_[0], pin_.size());
  pin_.clear();
}

// Always returns 0; results are reported only as text.
int KeyCheck::TestKey() {
  if (!host_.HasView()) return 0;
  std::wstring pin = host_.Pin();
  if (pin.empty()) {
    host_.ShowMessage(L"请输入密码！", L"提示", MB_ICONINFORMATION);
    return 0;
  }
  // TAVI_Login takes the PIN as narrow bytes, so it is converted to the thread code page and the
  // wide copy is overwritten.
  pin_ = ToAcp(pin);
  std::fill(pin.begin(), pin.end(), L'\0');
  output_.clear();
  host_.SetButtonsEnabled(false);
  AppendOutput(L"=====准备开始测试，过程中请不要拔Key......=====");

  Run run;
  int type = GetLastDevice(nullptr);
  // A type of 0 or below means no device was found. The reader list is then shown to help tell
  // what is attached.
  if (type <= 0) {
    AppendOutput(L"获取设备类型失败!");
    ListReaders();
    FinishRun();
    return 0;
  }
  Line(L"第1项[获取设备类型]测试成功!", true);
  TAVI_SetDeviceType(type);
  if (TAVI_Initialize() != 0) {
    AppendOutput(L"打开设备失败!");
    ListReaders();
    FinishRun();
    return 0;
  }
  Line(L"第2项[打开设备]测试成功!", true);
  // DeviceItems ends by closing the device. TrustServiceNumber opens and closes it again on its
  // own.
  DeviceItems(run);
  InstallationItems(run);
  SofPart(run);
  TrustServiceNumber(run);
  FinishRun();
  return 0;
}

void KeyCheck::DeviceItems(Run& run) {
  {  // 3: the key's serial-number file
    uint8_t buffer[2048] = {};
    // Reads 1024 bytes of file 65514 into a larger buffer. A read error or a leading NO_SN both
    // count as failure.
    int rv = TAVI_ReadUsrDataFile(65514, 1, 0, 1024, buffer);
    if (rv != 0 || std::memcmp(buffer, "NO_SN", 5) == 0)
      Line(L"读取Key介质序列号失败!", true);
    else
      Line(L"第3项[读取Key介质序列号]测试成功!", true);
  }
  AppendOutput(L"第4项[读取签名证书序列号]测试忽略!");
  AppendOutput(L"第5项[读取加密证书序列号]测试忽略!");
  {  // 6: the key identifier
    uint8_t buffer[256] = {};
    unsigned len = sizeof buffer;  // the buffer's capacity, so a longer label cannot overrun it
    Line(TAVI_ReadLabel("LAB_DISAID", 10, 3, buffer, &len) == 0 ? L"第6项[读取KeyID]测试成功!" : L"读取KeyID失败!", true);
  }
  // 7 and 8: the certificates; information type 8 of 130 bytes marks an SM2 key.
  struct CertItem {
    const char* label;
    int kind;
    CertBuffer* cert;
    const wchar_t* ok;
    const wchar_t* failed;
  };
  const CertItem certs[] = {
      {"LAB_USERCERT_SIG", 7, &run.sig, L"第7项[读取签名证书]测试成功!", L"读取签名证书失败!"},
      {"LAB_USERCERT_ENC", 8, &run.enc, L"第8项[读取加密证书]测试成功!", L"读取加密证书失败!"},
  };
  for (const CertItem& item : certs) {
    unsigned len = sizeof item.cert->data;
    // The length reported back is checked against the capacity as well, so a larger claimed length
    // is not stored in len.
    if (TAVI_ReadLabel(item.label, 16, item.kind, item.cert->data, &len) == 0 && len <= sizeof item.cert->data) {
      item.cert->len = len;
      AppendOutput(item.ok);
      std::vector<char> info(8192, 0);
      unsigned info_len = unsigned(info.size());
      TAVI_GetCertificateInfo(item.cert->data, item.cert->len, 8, info.data(), &info_len);
      // Either certificate can set sm2, and nothing here clears it again.
      if (info_len == 130) run.sm2 = true;
    } else {
      item.cert->len = 0;
      AppendOutput(item.failed);
    }
    Pause();
  }
  if (run.sm2) {
    AppendOutput(L"第9项[读取CA证书]测试忽略!");
  } else {
    std::vector<uint8_t> ca(4096, 0);
    unsigned len = unsigned(ca.size());
    Line(TAVI_ReadLabel("CA_CERT", 7, 9, ca.data(), &len) == 0 ? L"第9项[读取CA证书]测试成功!" : L"读取CA证书失败!", true);
  }
  // 10: the PIN
  int login = TAVI_Login(2, pin_.c_str(), int(pin_.size()));
  if (login == 0) {
    AppendOutput(L"第10项[验证证书密码]测试成功!");
  } else {
    // The only place pin_verified is cleared. A positive return gives the tries left, and any
    // other non-zero value means the key is locked.
    run.pin_verified = false;
    AppendOutput(login > 0 ? Format(L"验证证书密码失败,剩余次数为：%d", login) : std::wstring(L"Key已经被锁定!"));
  }
  Pause();
  // 11 to 14: PKCS#7 on the key (RSA only)
  if (run.pin_verified && run.sm2) {
    for (const wchar_t* line : {L"第11项[PKCS#7签名]测试忽略!", L"第12项[PKCS#7验签]测试忽略!", L"第13项[PKCS#7加密]测试忽略!",
                                L"第14项[PKCS#7解密]测试忽略!"})
      AppendOutput(line);
  } else if (run.pin_verified) {
    std::vector<uint8_t> data(2048, 0);
    std::memcpy(data.data(), kTestData, kTestDataLen);
    std::vector<uint8_t> sig(4096, 0);
    unsigned sig_len = unsigned(sig.size());
    if (TAVI_Pkcs7Sign("LAB_USERCERT_SIG", 16, 4, run.sig.data, run.sig.len, data.data(), kTestDataLen, sig.data(),
                       &sig_len) != 0)
      sig_len = 0;
    Line(sig_len ? L"第11项[PKCS#7签名]测试成功!" : L"PKCS#7签名失败!", true);
    std::vector<uint8_t> content(2048, 0);
    std::memcpy(content.data(), kTestData, kTestDataLen);
    // The verify call gets a buffer already holding the test data, with a length of 14.
    unsigned content_len = kTestDataLen;
    // Verification is tried only when signing produced bytes, because sig_len was set to 0 on
    // failure.
    bool verified = sig_len && TAVI_Pkcs7Verify(run.sig.data, run.sig.len, sig.data(), sig_len, content.data(),
                                                &content_len) == 0;
    Line(verified ? L"第12项[PKCS#7验签]测试成功!" : L"PKCS#7验签失败!", true);
    std::vector<uint8_t> env(4096, 0);
    unsigned env_len = unsigned(env.size());
    if (TAVI_SealPkcs7Envelope(run.enc.data, run.enc.len, 101, data.data(), kTestDataLen, env.data(), &env_len) == 0) {
      Line(L"第13项[PKCS#7加密]测试成功!", true);
    } else {
      // A zero length makes the decryption step report failure without calling the key.
      env_len = 0;
      AppendOutput(L"PKCS#7加密失败!");
      host_.SetButtonsEnabled(true);
      Pause();
    }
    std::vector<uint8_t> plain(2048, 0);
    unsigned plain_len = unsigned(plain.size());
    if (env_len && TAVI_OpenPkcs7Envelope("LAB_USERCERT_ENC", 16, 5, env.data(), env_len, plain.data(), &plain_len) == 0) {
      Line(L"第14项[PKCS#7解密]测试成功!", true);
    } else {
      AppendOutput(L"PKCS#7解密失败!");
      host_.SetButtonsEnabled(true);
      Pause();
    }
  }
  // 15 to 19: the key's data files
  struct DataFile {
    unsigned id;
    unsigned length;
    const wchar_t* ok;
    const wchar_t* skipped;
  };
  const DataFile files[] = {
      {16, 4096, L"第15项[广东省代码证副本]测试成功!", L"第15项[广东省代码证副本]测试忽略!"},
      {17, 4096, L"第16项[广州市代码证副本]测试成功!", L"第16项[广州市代码证副本]测试忽略!"},
      {23, 4096, L"第17项[深圳市代码证副本]测试成功!", L"第17项[深圳市代码证副本]测试忽略!"},
      {24, 8192, L"第18项[深圳市工商营业执照]测试成功!", L"第18项[深圳市工商营业执照]测试忽略!"},
      {18, 4096, L"第19项[东莞市工商营业执照]测试成功!", L"第19项[东莞市工商营业执照]测试忽略!"},
  };
  // One buffer sized for the largest entry (8192 for file 24), cleared before each read so one
  // file's bytes do not carry into the next.
  std::vector<uint8_t> file(8192, 0);
  for (const DataFile& f : files) {
    std::fill(file.begin(), file.end(), 0);
    Line(TAVI_ReadUsrDataFile(f.id, 1, 0, f.length, file.data()) == 0 ? f.ok : f.skipped, true);
  }
  // After a successful PIN check the PIN is presented once more before the device is closed.
  if (run.pin_verified) TAVI_Login(2, pin_.c_str(), int(pin_.size()));
  // 20: closing the device
  if (TAVI_Finalize() == 0) {
    Line(L"第20项[关闭设备]测试成功!", true);
  } else {
    AppendOutput(L"关闭设备失败!");
    // On failure the device is finalized a second time.
    TAVI_Finalize();
    Pause();
  }
}

void KeyCheck::InstallationItems(Run& run) {
  // 21: the certificate manager's program file
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX\\VersionControl\\CertMGR", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    // 2080 bytes is 1040 wide characters, and the extra element leaves room for a terminator.
    wchar_t folder[2080 / sizeof(wchar_t) + 1] = {};
    DWORD type = 0, size = 2080;
    LONG rv = RegQueryValueExW(key, L"InstallDir", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
    RegCloseKey(key);
    // RegQueryValueExW need not terminate the string. For example, size 2080 puts the null at
    // index 1040, the last element.
    folder[std::min<size_t>(size / sizeof(wchar_t), 2080 / sizeof(wchar_t))] = L'\0';
    if (rv == ERROR_SUCCESS && type == REG_SZ) {
      // The folder is used as stored, so the value must end with a path separator for this name to
      // be found.
      run.manager_path = std::wstring(folder) + L"TaviCertManager.exe";
      run.manager_found = PathFileExistsW(run.manager_path.c_str()) != FALSE;
    }
  }
  if (!run.manager_found) {
    Line(L"没有找到TaviCertManager.exe!", true);
    return;
  }
  Line(L"第21项[检测数字证书客户端]测试成功!", true);

  // 22 and 23: the start-up options, set to 1 when missing
  HKEY setup = nullptr;
  LONG rv = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX\\SysSetup", 0, KEY_ALL_ACCESS, &setup);
  // If the key is missing it is created. If both calls fail, setup stays null and the options are
  // neither read nor written.
  if (rv == ERROR_FILE_NOT_FOUND)
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX\\SysSetup", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &setup, nullptr);
  struct Option {
    const wchar_t* name;
    const wchar_t* ok;
  };
  for (const Option& o : {Option{L"AutoRun", L"第22项[检测证书管理器自动启动的选项]测试成功!"},
                          Option{L"AutoRegister", L"第23项[检测证书管理器自动注册证书的选项]测试成功!"}}) {
    BYTE value[2080] = {};
    DWORD type = 0, size = sizeof value;
    DWORD number = 0;
    // An option counts as set only as a REG_DWORD of at least four bytes whose value is non-zero.
    bool set = setup && RegQueryValueExW(setup, o.name, nullptr, &type, value, &size) == ERROR_SUCCESS &&
               type == REG_DWORD && size >= sizeof(DWORD) && (std::memcpy(&number, value, sizeof number), number != 0);
    if (set) {
      AppendOutput(o.ok);
    } else if (setup) {
      DWORD one = 1;
      RegSetValueExW(setup, o.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    }
    Pause();
  }
  if (setup) RegCloseKey(setup);

  // 24: the certificate manager running, else started
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kManagerMutex);
  if (mutex) {
    run.manager_running = true;
    CloseHandle(mutex);
  } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExW(&version);
    // Version 6 and later get the runas verb, so the manager is started elevated.
    bool nt6 = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion >= 6;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = nt6 ? L"runas" : L"open";
    info.lpFile = run.manager_path.c_str();
    info.lpParameters = L"-silent";
    info.nShow = SW_HIDE;
    if (ShellExecuteExW(&info)) {
      if (info.hProcess) CloseHandle(info.hProcess);
      Sleep(timing_.manager_start_ms);
      mutex = OpenMutexW(SYNCHRONIZE, FALSE, kManagerMutex);
      if (mutex) CloseHandle(mutex);
      // The mutex appearing, or any error other than not-found, counts as running.
      run.manager_running = mutex != nullptr || GetLastError() != ERROR_FILE_NOT_FOUND;
    }
  } else {
    run.manager_running = true;  // the mutex exists (another user's, or not ours to open)
  }
  if (!run.manager_running) {
    Line(L"启动证书管理器失败!", true);
    return;
  }
  Line(L"第24项[检测证书管理器是否已经启动]测试成功!", true);

  // SM2 keys skip items 25 to 29. The lines for 26 to 29 appear only after a good PIN.
  if (run.sm2) {
    AppendOutput(L"第25项[检测证书注册情况]测试忽略!");
    if (run.pin_verified)
      for (const wchar_t* line : {L"第26项[使用注册的签名证书进行PKCS#7签名]测试忽略!",
                                  L"第27项[使用注册的签名证书进行PKCS#7验签]测试忽略!",
                                  L"第28项[使用注册的加密证书进行PKCS#7加密]测试忽略!",
                                  L"第29项[使用注册的加密证书进行PKCS#7解密]测试忽略!"})
        AppendOutput(line);
    return;
  }
  RegistrationCheck(run);
  // The CryptoAPI items need both certificates found in the store, a verified PIN and a signing
  // certificate not signed with SM2-with-SM3.
  if (run.registered && run.pin_verified && !run.sm3_signed) CryptoApiItems(run);
}

void KeyCheck::RegistrationCheck(Run& run) {
  // Wait for the manager's registration to end: its mutex appears, then is taken and given back.
  bool opened = false;
  // Each round sleeps and then tries the lock. Once it opens, there is one more wait of
  // lock_wait_ms to take it, and the loop ends whether or not the lock was taken.
  for (int round = 0; round < timing_.lock_rounds && !opened; ++round) {
    Sleep(timing_.lock_round_ms);
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, kComLock);
    if (!lock) continue;
    opened = true;
    Sleep(timing_.lock_round_ms);
    if (WaitForSingleObject(lock, DWORD(timing_.lock_wait_ms)) == WAIT_OBJECT_0) {
      ReleaseMutex(lock);
    } else {
      AppendOutput(L"证书注册失败2!");
    }
    CloseHandle(lock);
  }
  if (!opened) AppendOutput(L"证书注册失败1!");

  // Both certificates from items 7 and 8 are needed, so either failed read ends the check without
  // a result line.
  if (run.sig.len == 0 || run.enc.len == 0) return;
  PCCERT_CONTEXT sig = CertCreateCertificateContext(X509_ASN_ENCODING, run.sig.data, run.sig.len);
  PCCERT_CONTEXT enc = CertCreateCertificateContext(X509_ASN_ENCODING, run.enc.data, run.enc.len);
  if (!sig || !enc) {
    if (sig) CertFreeCertificateContext(sig);
    if (enc) CertFreeCertificateContext(enc);
    AppendOutput(L"证书注册失败3!");
    return;
  }
  const char* alg = sig->pCertInfo->SignatureAlgorithm.pszObjId;
  run.sm3_signed = alg && std::strcmp(alg, kSm2WithSm3) == 0;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
  if (!store) {
    CertFreeCertificateContext(sig);
    CertFreeCertificateContext(enc);
    AppendOutput(L"证书注册失败4!");
    return;
  }
  PCCERT_CONTEXT it = nullptr;
  // The store is searched for certificates equal to the key's two. The search stops once both are
  // found, and each match is duplicated into the Run.
  while (!(run.sig_registered && run.enc_registered) && (it = CertEnumCertificatesInStore(store, it)) != nullptr) {
    if (!run.sig_registered && CertCompareCertificate(X509_ASN_ENCODING, it->pCertInfo, sig->pCertInfo))
      run.sig_registered = CertDuplicateCertificateContext(it);
    if (!run.enc_registered && CertCompareCertificate(X509_ASN_ENCODING, it->pCertInfo, enc->pCertInfo))
      run.enc_registered = CertDuplicateCertificateContext(it);
  }
  // CertEnumCertificatesInStore frees the context passed to it, so only a context left by an early
  // stop needs freeing here.
  if (it) CertFreeCertificateContext(it);
  CertCloseStore(store, 0);
  CertFreeCertificateContext(sig);
  CertFreeCertificateContext(enc);
  if (run.sig_registered && run.enc_registered) {
    run.registered = true;
    Line(L"第25项[检测证书注册情况]测试成功!", true);
  } else {
    AppendOutput(L"证书注册失败5!");
  }
}

// SOF_Finalize runs only after a successful SOF_Initialize. The SOF tests need a verified PIN.
void KeyCheck::SofPart(Run& run) {
  if (SOF_Initialize() != 0) {
    AppendOutput(L"国密SOF接口初始化失败!");
    return;
  }
  if (run.pin_verified) {
    TestSofSignData();
    TestSofSignMessage();
    TestSofEnvelope();
  }
  SOF_Finalize();
}

void KeyCheck::TrustServiceNumber(Run& run) {
  if (run.sig.len == 0) return;
  constexpr unsigned kValueMax = 31;  // each value ends inside its 32-byte buffer
  TAVI_Initialize();
  uint8_t a[32] = {};
  // A count of 0 on entry asks for the whole buffer. A failed call also leaves n at 0.
  unsigned n = 0;  // 0: the whole buffer
  if (TAVI_GetValueByOID(run.sig.data, run.sig.len, 2, "1.2.86.21.1.3", 13, 0, a, &n) != 0) n = 0;
  // Any value over 31 bytes is refused, so both values fit in joined with its terminator (31 + 31
  // + 1 ≤ 64).
  unsigned len_a = n <= kValueMax ? n : 0;
  bool ok = n <= kValueMax && TAVI_GetInfoByOID(run.sig.data, run.sig.len, 2, "1.2.86.21.1.3", 13, 0, a, &len_a) == 0 &&
            len_a <= kValueMax;
  uint8_t b[32] = {};
  unsigned len_b = 0;
  if (ok) {
    if (TAVI_GetInfoByOID(run.sig.data, run.sig.len, 2, "1.2.86.21.1.1", 13, 0, b, &len_b) != 0) len_b = 0;
    ok = len_b <= kValueMax;
  }
  TAVI_Finalize();
  if (!ok) {
    AppendOutput(L"解析证书信任服务号失败!");
    return;
  }
  char joined[64] = {};
  std::snprintf(joined, sizeof joined, "%.*s%.*s", int(len_a), reinterpret_cast<const char*>(a), int(len_b),
                reinterpret_cast<const char*>(b));
  // The number shown is the byte count from the first call, and the bytes are turned back into
  // wide text for display.
  AppendOutput(Format(L"信任服务号[%d]：%ls", int(n), FromAcp(joined).c_str()));
  Pause();
}

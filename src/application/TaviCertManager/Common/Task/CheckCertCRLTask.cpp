/*
 * Keeps one revocation list per issuing authority, both in memory and in a file, and checks the
 * current key's certificates against these lists. run refreshes kinds 1 to 3 in turn through
 * UpdateCRLFile. UpdateCRLFile reuses the local file while it decodes, verifies and is still
 * before its next update; otherwise it downloads and verifies a new list. Only after all refreshes
 * does run take the service lock and find each certificate's list through its issuer's common
 * name. The authority table links kind, issuer, setting and file, and GetCrl maps a kind to its
 * member buffer.
 */
#include "Task/CheckCertCRLTask.h"

#include <ctime>
#include <exception>
#include <string>

#include "AppContext.h"
#include "AppSettings.h"
#include "TAVIService.h"
#include "velora/exception.h"
#include "velora/tvproduct.h"
#include "velora/xcert_parse.h"
#include "velora/xfile.h"
#include "velora/xhttp.h"
#include "velora/xlog.h"
#include "winport/error.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace {

// A list buffer's first allocation and the download buffer.
constexpr uint32_t kCrlCapacity = 0x200000;
// In bytes: 0x200000 is 2 MiB for each kept list, and 0x400000 is 4 MiB for a download.
constexpr uint32_t kDownloadCapacity = 0x400000;
// Connect, send and receive, each.
constexpr int kDownloadTimeoutSeconds = 1;
// The product data folder.
constexpr int kDataPathId = 2;

// The maker's issuing authorities; the issuer name must match exactly.
struct CrlAuthority {
  int kind;
  const wchar_t* issuer;
  const TextSetting* url;
  const wchar_t* file;  // under the product data folder
};
// Kinds 1 to 3 and the issuer names each appear once, so each lookup below finds at most one
// match.
const CrlAuthority kAuthorities[] = {
    {1, L"TAVI Norvale Certificate Authority", &AppSettings::kCrlRsa1024,
     L"config/TAVI_Norvale_Certificate_Authority.crl"},
    {2, L"TAVI Public CA1", &AppSettings::kCrlPublicCa1, L"config/TAVI_Public_CA1.crl"},
    {3, L"TAVI Certora E1 CA", &AppSettings::kCrlCertoraE1Ca, L"config/TAVI_Certora_E1_CA.crl"},
};

// Null for a kind outside the table, which makes UpdateCRLFile return at once.
const CrlAuthority* AuthorityOfKind(int kind) {
  for (const CrlAuthority& a : kAuthorities)
    if (a.kind == kind) return &a;
  return nullptr;
}

// Compared with ==, so case and spacing must match exactly; run logs and skips a certificate from
// any other issuer.
const CrlAuthority* AuthorityOfIssuer(const std::wstring& issuer) {
  for (const CrlAuthority& a : kAuthorities)
    if (issuer == a.issuer) return &a;
  return nullptr;
}

// A list is usable when it decodes and its issuer's CA certificate on this machine signed it.
int ParseCrl(const xbuffer& crl, xcert_crl_info& info) {
  // Returns 0 when the list decodes and its signer verifies, otherwise the first non-zero code, so
  // a list that does not decode is never checked for its signer.
  int rv = xcert_parse_crl(crl.data(), crl.length(), info);
  if (rv == 0) rv = xcert_verify_crl_signer(crl.data(), crl.length());
  return rv;
}

// A failed delete is logged with the Windows error code and otherwise ignored.
void DeleteLocal(const std::wstring& path) {
  if (!DeleteFileW(path.c_str()))
    XLOG_ERROR("CheckCertCRLTask::UpdateCRLFile->DeleteFile [%s] %u\n", winport::wide_to_acp(path).c_str(),
               GetLastError());
}

}  // namespace

CheckCertCRLTask::CheckCertCRLTask(QObject* parent)
    : TaskBase(parent), crl1_(kCrlCapacity), crl3_(kCrlCapacity), crl2_(kCrlCapacity) {}

CheckCertCRLTask::~CheckCertCRLTask() { StopAndWait(); }

// Any kind other than 1 or 2, such as 0 or 4, gives crl3_.
xbuffer& CheckCertCRLTask::GetCrl(int kind) { return kind == 1 ? crl1_ : kind == 2 ? crl2_ : crl3_; }

void CheckCertCRLTask::run() {
  TAVIService* service = TAVIService::GetInstance();
  // With no device at this point, nothing is downloaded or marked.
  if (!service->GetDevice()) return;
  for (int kind : {1, 2, 3}) {
    // A stop request is seen only between downloads, not during one.
    if (StopRequested()) return;
    UpdateCRLFile(kind, GetCrl(kind));
  }
  // The certificates belong to the service: marked under its lock, against the device current now.
  auto hold = service->Lock();
  DevicePtr device = service->GetDevice();
  // The device may have gone or changed while the lists were refreshed; a stop requested in the
  // meantime also skips the marking.
  if (!device || StopRequested()) return;
  for (const CertPtr& cert : device->GetCerts()) {
    const CrlAuthority* authority = AuthorityOfIssuer(cert->GetIssuerCN());
    if (!authority) {
      XLOG_ERROR("CheckCertCRLTask->Unknow cert issuer [%s]\n", winport::wide_to_acp(cert->GetIssuerCN()).c_str());
      continue;
    }
    xcert_revoked_info info;
    int rv = check_is_revoked(cert->GetDer(), GetCrl(authority->kind), info);
    // A return of -301 marks the certificate revoked with the time taken from info; any other
    // non-zero code is only logged, and the validity stays as it was.
    if (rv == -301) {
      cert->SetValidity(Cert::kRevoked);
      cert->SetRevocationTime(info.revocation_time);
    } else if (rv != 0) {
      XLOG_ERROR("CheckCertCRLTask->check_is_revoked %d\n", rv);
    }
  }
}

void CheckCertCRLTask::UpdateCRLFile(int kind, xbuffer& crl) {
  try {
    const CrlAuthority* authority = AuthorityOfKind(kind);
    if (!authority) return;
    const std::string url = AppSettings::Get(AppContext::GetInstance()->GetConfig(), *authority->url);
    const std::wstring path = tavi_cat_path_w(authority->file, kDataPathId);

    // With no local file, the code goes straight to the download.
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      velora::file::read(path.c_str(), crl);
      xcert_crl_info info;
      int rv = ParseCrl(crl, info);
      if (rv != 0) {
        XLOG_ERROR("CheckCertCRLTask::UpdateCRLFile->xcert_parse_crl %d\n", rv);
        // A damaged or wrongly signed file is removed before the download, so a failed request
        // leaves no bad file behind.
        DeleteLocal(path);
      } else if (static_cast<int64_t>(std::time(nullptr)) < info.next_update) {
        return;  // current
      }
    }

    xbuffer downloaded(kDownloadCapacity);
    // GET with an empty body and a limit of one second per phase; on failure the method returns
    // and the file stays as it is.
    int rv = http::request(xbuffer(), downloaded, url.c_str(), kDownloadTimeoutSeconds, XHTTP_CONTENT_NONE,
                           XHTTP_METHOD_GET);
    if (rv != 0) {
      XLOG_ERROR("CheckCertCRLTask::UpdateCRLFile->xhttp::request %d [%s]\n", rv, url.c_str());
      return;
    }
    xcert_crl_info info;
    rv = ParseCrl(downloaded, info);
    if (rv != 0) {
      XLOG_ERROR("CheckCertCRLTask::UpdateCRLFile->xcert_parse_crl(download) %d [%s]\n", rv, url.c_str());
      // A download that does not decode or verify is not kept, and the local file is removed along
      // with it.
      DeleteLocal(path);
      return;
    }
    // Memory and file change only after the download has verified, memory first.
    crl.assign(downloaded.data(), downloaded.length());
    velora::file::write(path, crl, L"wb");
  } catch (const velora::exception& e) {
    // Every exception kind is logged and stops here, so nothing leaves the task thread; the first
    // two log with the file and line that the exception carries.
    xlog_printf(XLOG_ATTR_ERROR, "", e.file.c_str(), e.line, "", "%s\n", e.message ? e.message : "");
  } catch (const velora::exceptionw& e) {
    xlog_printf_w(XLOG_ATTR_ERROR, L"", e.file.c_str(), e.line, L"", L"%ls\n", e.message ? e.message : L"");
  } catch (const std::exception& e) {
    XLOG_ERROR("%s\n", e.what());
  } catch (...) {
    XLOG_ERROR("other exception\n");
  }
}

// Time stamps of RFC 3161 made and checked locally: a simulated time-stamp authority whose key and
// certificate are the library's settings ("tavi_tsa.key" and "tavi_tsa.crt" in the configuration
// folder, written by the installer), and the check against a TSA certificate the caller gives.
#pragma once
#include <openssl/bio.h>

#include <memory>
#include <string>

#include "saf_internal.h"

namespace tavi_saf {

extern const char kTsaKeyFile[];
extern const char kTsaCertFile[];

// The current UTC time as "YYYYMMDDhhmmssZ".
std::string utc_now_text();

// A TimeStampResp over the imprint `digest` made with `md` (SHA-256 or SM3), for a request with
// a fresh nonce that asks for the TSA's certificate. SAR_FileErr when the settings cannot be used.
SAF_UINT make_stamp(const EVP_MD* md, const bytes& digest, bytes& response);

using bio_ptr = std::unique_ptr<BIO, int (*)(BIO*)>;
// Checks a TimeStampResp against the data (read from `data` to its end) and the TSA certificate
// (trusted as it is): the genTime as "YYYYMMDDhhmmssZ". SAR_IndataErr for a stamp or certificate
// that does not decode; SAR_VerifyErr when the stamp does not hold for the data.
SAF_UINT verify_stamp(bio_ptr data, const uint8_t* stamp, size_t stamp_len, const uint8_t* cert, size_t cert_len,
                      std::string& gen_time);

}  // namespace tavi_saf

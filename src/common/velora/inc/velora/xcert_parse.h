// X.509 certificates and revocation lists held as DER bytes, read with OpenSSL.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velora/xbuffer.h"

// A local time: year (four digits), month 1-12, day, hour, minute, second, milliseconds.
struct xcert_datetime {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t milliseconds;
};

struct xcert_crl_info {
  int64_t next_update = -1;  // seconds since 1970 UTC, -1 when absent or not convertible
  std::string issuer_cn;
};

struct xcert_revoked_info {
  int64_t revocation_time = 0;  // seconds since 1970 UTC
  std::string serial;           // "%02X " per content octet of the serial's DER INTEGER
};

namespace velora {
namespace cert {

struct cert_info {
  int32_t version = 0;
  std::string serial;
  std::string signature_algorithm;
  std::map<std::string, std::string> subject;  // "C", "O", "OU", "CN"
  std::map<std::string, std::string> issuer;
  xcert_datetime not_before{};
  xcert_datetime not_after{};
  xbuffer subject_key_id;
  xbuffer authority_key_id;
  xbuffer public_key;
  std::string basic_constraints;
  std::vector<std::string> crl_distribution_points;
  xbuffer thumbprint;
  uint16_t key_usage = 0;
  std::vector<std::pair<std::string, std::string>> ext_key_usage;
  std::vector<std::pair<std::string, std::string>> authority_info_access;
};

// Fills the record; throws velora::exception (category 25) when the bytes do not decode.
void parse_cert_info(const xbuffer& der, cert_info& info);
// Dotted OID of the signature algorithm; throws as parse_cert_info.
void parse_cert_sign_alg(const xbuffer& der, std::string& oid);
void parse_cert_sign_alg(const xbuffer& der, std::wstring& oid);

}  // namespace cert
}  // namespace velora

// 0 within the validity period, 1 not yet valid, 2 expired, 5 the bytes do not decode.
int xcert_check_validity(const xbuffer& der);
// Next update and issuer common name of a CRL: 0, or -100 when it does not decode.
int xcert_parse_crl(const uint8_t* data, uint32_t length, xcert_crl_info& info);
// Appends the serial text of every revoked entry in CRL order.
void xcert_list_revoked_serials(const xbuffer& crl, std::vector<std::string>& serials);

// Whether the CRL may be used for the certificate: its issuer equals the certificate's issuer and its
// signature verifies with the public key of one of the CA certificates (DER) named by that issuer.
// 0 when it may, -100 when it does not decode or fails.
int xcert_verify_crl(const xbuffer& crl, const xbuffer& cert, const std::vector<xbuffer>& ca_certs);

// Whether the CRL was signed by one of the machine's CA certificates (local machine "ROOT" and "CA")
// whose subject is the CRL's issuer: 0 when it was, -100 (logged) when it does not decode or was not.
int xcert_verify_crl_signer(const uint8_t* data, uint32_t length);

// 0 not on the list, -301 revoked (record filled), -101 the certificate or -100 the CRL does not decode
// or is not verified. The issuer CA is looked up among the machine's CA certificates.
int check_is_revoked(const xbuffer& cert, const xbuffer& crl, xcert_revoked_info& info);
// The same with the candidate CA certificates given.
int check_is_revoked(const xbuffer& cert, const xbuffer& crl, const std::vector<xbuffer>& ca_certs,
                     xcert_revoked_info& info);

// Copies the algorithm name of the first row whose OID equals `oid` (name: at least 32 characters);
// leaves it untouched when none matches. Returns 0.
int XF_GetDescByOID(char* name, const char* oid);

// The SAF configuration file "reh_hwj_shzme.cli" (XML, root element "config") and the root-CA
// test that admits certificates of Microsoft providers.
#pragma once
#include <string>
#include <vector>

#include "winport/cert.h"

namespace skf {

constexpr int kMaxDeviceLibs = 128;
constexpr int kMaxRootCAs = 16;
constexpr int kMaxCAs = 16;

struct saf_config {
  int device_lib_count = 0;
  std::vector<std::string> device_libs;  // deviceLib1 .. (63 characters each)
  int root_ca_count = 0;
  std::vector<std::string> root_cas;  // Base64 texts
  int ca_count = 0;
  std::vector<std::string> cas;
  std::string crl_file_name;  // 127 characters
  std::string tsp_endpoint;   // 255 characters
  int tsp_timeout = 0;
  std::string signature;  // 255 characters
  bool loaded = false;
};

// The process's configuration record.
saf_config& config();
// "<common app data>/TAVI/config/reh_hwj_shzme.cli", or the c: fallback.
std::string saf_config_path();
// Reads the file into the record and sets the loaded mark; failures are only logged.
void S_SAF_Initialize();
// Clears the record and the loaded mark.
void S_SAF_Release();
// Fills `out` from an XML text (a UTF-8 sequence the text ends inside is left out): 0, -1 when the text does not parse, -2 without a root "config"
// (values read before a failure stay).
int parse_saf_config(const char* text, saf_config& out);
// Standard Base64 in groups of four; '=' in the third or fourth place ends the data. False for
// any other character or a group left incomplete.
bool base64_decode_groups(const std::string& text, std::string& out);
// Compares a root CA (DER) with a certificate: 0 when the certificate's authority key identifier
// ends with the root's subject key identifier; -1 not certificates, -2 an extension missing, -3
// too short, -4 too long, -6 different.
int compare_root_ca(const std::string& root_der, PCCERT_CONTEXT cert);
// The root-CA test: loads the file when needed, true when a configured root accepts the
// certificate; the record is released afterwards whatever the outcome.
bool root_ca_accepts(PCCERT_CONTEXT cert);

}  // namespace skf

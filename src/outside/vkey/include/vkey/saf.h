// The key as the SAF library sees it: containers with their certificates in list order, the
// device information record, and the private-key operations by container and key usage. The
// login and PIN state are the key's own (vkey/key.h), key-wide for one insertion.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vkey/key.h"

namespace vkey {

// Key usages of the SAF lists: 1 the exchange (encryption) pair, 2 the signature pair.
enum saf_usage : uint32_t { usage_exchange = 1, usage_signature = 2 };

// Key algorithm codes of the SAF side: 0 RSA-1024, 10 RSA-2048, 40 SM2; -1 for another text.
int saf_alg_code(const std::string& alg);

// One entry of the certificate list.
struct saf_cert_entry {
  std::string container;
  uint32_t usage = 0;
  int alg_code = 0;
  bytes der;
};
// The key's certificates: containers in row order, per container the exchange certificate and
// then the signature certificate; containers' certificates that are absent are left out.
int saf_certificates(key& k, std::vector<saf_cert_entry>& out);

// One entry of the container list: usages = 1, 2 or 3 (which pairs the container has).
struct saf_container_entry {
  std::string name;
  uint32_t usages = 0;
  int alg_code = 0;
};
int saf_container_list(key& k, std::vector<saf_container_entry>& out);

// The first container (row order) whose name is a prefix of `given`; k_label_absent when none.
int saf_find_container(key& k, const std::string& given, container_row& out);

// The pair a container holds for a usage; k_unknown_pair when it has none.
int saf_pair(key& k, const container_row& c, uint32_t usage, keypair_info& out);
// Both under one presence check (the one the caller has just made, when it has): the container as
// saf_find_container finds it, then its pair.
int saf_container_pair(key& k, const std::string& given, uint32_t usage, container_row& row, keypair_info& pair);

// Private-key operations with a container's pair. They need the user login unless the key's
// behaviour says otherwise or the container is a scan container (flagged, or named with
// "SCAN_CONTAINER"), and they check presence again before they answer.
// RSA: `input` is the block to sign (a DigestInfo), signed with PKCS#1 v1.5 type 1 padding.
// SM2: `input` is the 32-byte e; the result is the DER SEQUENCE {r, s}.
int saf_sign(key& k, const container_row& c, uint32_t usage, const bytes& input, bytes& out);
// RSA: PKCS#1 v1.5 decryption. SM2: decryption of the ASN.1 ciphertext SEQUENCE {x, y, hash, c}.
int saf_decrypt(key& k, const container_row& c, uint32_t usage, const bytes& input, bytes& out);

// The device information the key keeps (DEVINFO without its two trailing sizes).
struct device_info {
  uint8_t version[2] = {1, 0};
  std::string manufacturer, issuer, label, serial;
  uint8_t hw_version[2] = {2, 10}, fw_version[2] = {1, 0};
  uint32_t alg_sym_cap = 0, alg_asym_cap = 0, alg_hash_cap = 0, dev_auth_alg_id = 0;
  uint32_t total_space = 0, free_space = 0;
};
int saf_device_info(key& k, device_info& out);

}  // namespace vkey

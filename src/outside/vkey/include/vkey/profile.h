// Key profiles: a JSON description of a key (identity, PINs, behaviour, containers with their
// key pairs and certificates, extra labels, data files, the card flag) from which `vkey create`
// builds a store.
// File names in a profile are relative to the profile's folder. Test PINs in a profile are
// hashed when the key is made; the store never holds them.
#pragma once
#include <string>
#include <vector>

#include "vkey/key.h"
#include "vkey/store.h"

namespace vkey {

struct profile_half {
  bool present = false;
  std::string key_pem;   // PEM private key (imported), or
  bool issue = false;    // a new key certified by `ca` with `leaf`
  std::string ca;        // CA prefix (resolved)
  std::string cn, ext11, ext13;
  bytes cert;            // DER (or any bytes: a broken certificate stays as it is)
};

struct profile_container {
  std::string name, alg;  // alg: rsa1024, rsa2048, sm2
  std::string sig_text = "LAB_USERCERT_SIG", enc_text = "LAB_USERCERT_ENC";
  int sig_cert_kind = 7, enc_cert_kind = 8, sig_pair_kind = 0, enc_pair_kind = 0;  // 0: by alg
  bool scan = false;
  // A card device's container: the exchange certificate's label holds its field set
  // (card_field_set), the signing certificate's label the whole certificate (the template).
  bool card = false;
  profile_half sig, enc;
};

struct profile_label {
  std::string text;
  int kind = 3, access = 3;
  bytes value;
};

struct profile_file {
  int type = 1;
  uint32_t id = 0;
  bytes content;
};

struct profile {
  key_info identity;
  bool has_serial = false;
  std::string user_pin, so_pin;
  int max_retries = 10;
  behaviour behave;
  bool journal = true;
  std::vector<profile_container> containers;
  std::vector<profile_label> labels;
  std::string serial_file = "serial";  // serial, NO_SN or absent
  std::string data_files = "minimal";  // none, minimal (57, 44) or full (also 16, 17, 23, 18, 24)
  std::vector<profile_file> files;
  ~profile();
};

// Parses a profile; file references are read from `base_dir`. False with a reason.
bool parse_profile(const std::string& json, const std::string& base_dir, profile& out, std::string& error);
bool load_profile(const std::string& path, profile& out, std::string& error);

// Builds the key `id` (its serial: `serial`, else the profile's, else the id). On failure nothing
// is left behind. Returns a result_code.
int create_from_profile(const profile& p, const std::string& id, const std::string& serial, std::string& error);

// Adds one container (pairs, certificate and pair labels, the container row) to a bound key.
int add_profile_container(key& k, const profile_container& c, std::string& error);

}  // namespace vkey

// The state of one run of the key check sequence, shared by the sequence's source files.
#pragma once
#include <cstdint>
#include <string>

#include "KeyCheck.h"
#include "winport/cert.h"

// A certificate read from a label: 4,096 bytes at most, length 0 when the read failed.
struct CertBuffer {
  uint8_t data[4096] = {};
  unsigned len = 0;
};

struct KeyCheck::Run {
  bool pin_verified = true;
  bool sm2 = false;
  CertBuffer sig;
  CertBuffer enc;
  bool manager_found = false;
  bool manager_running = false;
  std::wstring manager_path;
  bool sm3_signed = false;  // the signing certificate is signed with SM2 and SM3
  bool registered = false;  // item 25 succeeded
  // The registered certificates as item 25 found them in the user's store.
  PCCERT_CONTEXT sig_registered = nullptr;
  PCCERT_CONTEXT enc_registered = nullptr;

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (sig_registered) CertFreeCertificateContext(sig_registered);
    if (enc_registered) CertFreeCertificateContext(enc_registered);
  }
};

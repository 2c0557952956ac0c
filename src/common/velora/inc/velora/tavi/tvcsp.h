// Whether the suite's CryptoAPI provider is registered on the machine.
#pragma once
#include "winport/crypt.h"

namespace velora {

// Holds one provider handle; releases it when reset or destroyed.
class CryptContext {
 public:
  CryptContext() = default;
  virtual ~CryptContext() { reset(); }
  CryptContext(const CryptContext&) = delete;
  CryptContext& operator=(const CryptContext&) = delete;
  void reset(HCRYPTPROV prov = 0) {
    if (prov_) CryptReleaseContext(prov_, 0);
    prov_ = prov;
  }
  HCRYPTPROV get() const { return prov_; }
  HCRYPTPROV* out() {
    reset();
    return &prov_;
  }
  // Hands the handle over to the caller, who releases it.
  HCRYPTPROV release() {
    HCRYPTPROV prov = prov_;
    prov_ = 0;
    return prov;
  }

 private:
  HCRYPTPROV prov_ = 0;
};

}  // namespace velora

// False only when acquiring a verification context of the suite's provider fails with
// NTE_PROV_TYPE_NO_MATCH or NTE_KEYSET_NOT_DEF.
bool tavi_csp_installed();

// The revocation-list check: keeps the lists of the maker's three issuing authorities fresh in the
// product data folder (downloading one that is missing, damaged, not signed by its issuer or past
// its next update) and marks the current key's certificates that their issuer's list names as
// revoked. No time-out.
#pragma once
#include "Task/TaskBase.h"
#include "velora/xbuffer.h"

class CheckCertCRLTask : public TaskBase {
  Q_OBJECT

 public:
  explicit CheckCertCRLTask(QObject* parent = nullptr);
  ~CheckCertCRLTask() override;

  // Brings the list of `kind` (1, 2 or 3) up to date in `crl` and in its local file. Failures are
  // logged; `crl` then keeps what it held.
  void UpdateCRLFile(int kind, xbuffer& crl);
  // The list buffer of `kind` (kept between runs).
  xbuffer& GetCrl(int kind);

 protected:
  void run() override;

 private:
  xbuffer crl1_;
  xbuffer crl3_;
  xbuffer crl2_;
};

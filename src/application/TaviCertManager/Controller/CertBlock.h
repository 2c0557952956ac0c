// The certificate block "TAVI_RegristryCert": the last newly read key for outside programs, 16,584
// bytes in a session mapping of that name. The manager creates it once, keeps it attached and
// rewrites it in place while holding the session mutex "TAVI_RegristryCert.lock"; a reader that
// takes the same mutex never sees a half-written record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "winport/types.h"

class CertBlock {
 public:
  static constexpr size_t kSize = 16584;
  static constexpr size_t kFieldSize = 64;
  static constexpr const wchar_t* kName = L"TAVI_RegristryCert";
  static constexpr const wchar_t* kLockName = L"TAVI_RegristryCert.lock";

  CertBlock() = default;
  ~CertBlock();
  CertBlock(const CertBlock&) = delete;
  CertBlock& operator=(const CertBlock&) = delete;

  // The record: 1, the device type, then the serial text, trust ID and information item 3 as
  // narrow zero-terminated texts in 64-byte fields (a text that does not fit leaves its field
  // empty), the rest zero.
  static std::vector<uint8_t> BuildRecord(int32_t deviceType, const std::string& serial, const std::string& trustId,
                                          const std::string& info3);
  // Writes the record into the block, creating and attaching it on first use; false when the
  // block cannot be made.
  bool Publish(const std::vector<uint8_t>& record);
  // Another process's view: the block's bytes read under its lock; false when there is none.
  static bool Read(std::vector<uint8_t>& out);

 private:
  bool Attach();
  HANDLE mapping_ = nullptr;
  HANDLE lock_ = nullptr;
  uint8_t* view_ = nullptr;
};

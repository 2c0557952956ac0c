/*
 * Builds the fixed-size key record and shares it with other processes through a named mapping
 * guarded by a named mutex. Publish attaches once, creating the mutex, then the mapping, then the
 * view, and keeps each for reuse; it then rewrites the whole block under the lock. Read is static:
 * it opens both objects by name, copies all kSize bytes under the same lock and closes everything
 * it opened. The destructor unmaps the view before closing the handles.
 */
#include "Controller/CertBlock.h"

#include <cstring>

#include "winport/handle.h"
#include "winport/mapping.h"
#include "winport/sync.h"

namespace {

// The block's mutex held for one copy; a holder that died leaves it abandoned, which still
// grants it.
class BlockLock {
 public:
  explicit BlockLock(HANDLE lock) : lock_(lock) {
    DWORD rv = WaitForSingleObject(lock_, INFINITE);
    // An abandoned wait still hands ownership over, so it counts as held and is released; a failed
    // wait leaves held_ false so the destructor never releases a mutex it does not own.
    held_ = rv == WAIT_OBJECT_0 || rv == WAIT_ABANDONED;
  }
  ~BlockLock() {
    if (held_) ReleaseMutex(lock_);
  }
  bool held() const { return held_; }

 private:
  HANDLE lock_;
  bool held_ = false;
};

// The field was already zeroed, so copying only the characters leaves the terminator; the >= check
// skips a 64-character text, which would leave none.
void PutText(std::vector<uint8_t>& record, size_t offset, const std::string& text) {
  if (text.size() >= CertBlock::kFieldSize) return;  // a text that does not fit stays empty
  std::memcpy(record.data() + offset, text.data(), text.size());
}

}  // namespace

CertBlock::~CertBlock() {
  if (view_) UnmapViewOfFile(view_);
  if (mapping_) CloseHandle(mapping_);
  if (lock_) CloseHandle(lock_);
}

std::vector<uint8_t> CertBlock::BuildRecord(int32_t deviceType, const std::string& serial, const std::string& trustId,
                                            const std::string& info3) {
  // Layout: byte 0 holds 1, byte 4 the device type, then fields at 8, 72 and 136 (8+64=72,
  // 72+64=136), so the texts end at 200 and the rest stays zero.
  std::vector<uint8_t> record(kSize, 0);
  const int32_t one = 1;
  std::memcpy(record.data(), &one, 4);  // little-endian on every target we build
  std::memcpy(record.data() + 4, &deviceType, 4);
  PutText(record, 8, serial);
  PutText(record, 72, trustId);
  PutText(record, 136, info3);
  return record;
}

bool CertBlock::Attach() {
  if (view_) return true;
  // The mutex is made before the mapping because Publish needs it even when a mapping already
  // exists; both calls open an existing object of the same name.
  if (!lock_) lock_ = CreateMutexW(nullptr, FALSE, kLockName);
  if (!lock_) return false;
  if (!mapping_) mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, kName);
  if (!mapping_) return false;
  view_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, kSize));
  return view_ != nullptr;
}

bool CertBlock::Publish(const std::vector<uint8_t>& record) {
  if (!Attach()) return false;
  BlockLock hold(lock_);
  if (!hold.held()) return false;
  std::memset(view_, 0, kSize);
  // A shorter record leaves the zeroed tail in place; a longer one is cut at kSize.
  std::memcpy(view_, record.data(), record.size() < kSize ? record.size() : kSize);
  return true;
}

bool CertBlock::Read(std::vector<uint8_t>& out) {
  HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, kLockName);
  if (!lock) return false;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, kName);
  bool ok = false;
  if (mapping) {
    // The view is mapped before the lock is taken, so only the copy itself happens under the
    // mutex.
    if (auto* view = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kSize))) {
      BlockLock hold(lock);
      if (hold.held()) {
        out.assign(view, view + kSize);
        ok = true;
      }
      UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
  }
  CloseHandle(lock);
  return ok;
}

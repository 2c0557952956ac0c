// Global and local memory blocks with the lock count of moveable blocks.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ui_internal.h"

namespace winport {
namespace {

// size is the size that was asked for and may be 0, although at least one byte is allocated. locks
// counts only for moveable blocks.
struct block {
  void* data = nullptr;
  size_t size = 0;
  bool moveable = false;
  DWORD locks = 0;
};

struct block_table {
  std::mutex m;
  // Fixed blocks are keyed by their memory, moveable ones by their token.
  std::unordered_map<void*, std::unique_ptr<block>> blocks;
};

block_table& table() {
  static block_table* t = new block_table;  // outlives static destruction
  return *t;
}

HANDLE allocate(UINT flags, SIZE_T size) {
  // A zero size still allocates one byte, so the block has real memory, while size stays 0 for
  // GlobalSize.
  size_t n = size ? size : 1;
  void* data = (flags & GMEM_ZEROINIT) ? std::calloc(1, n) : std::malloc(n);
  if (!data) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto b = std::make_unique<block>();
  b->data = data;
  b->size = size;
  b->moveable = (flags & GMEM_MOVEABLE) != 0;
  // A fixed block's handle is its memory, so GlobalLock returns the handle itself; a moveable
  // block's handle is the block record, which differs from its data.
  void* key = b->moveable ? static_cast<void*>(b.get()) : data;
  auto& t = table();
  std::lock_guard<std::mutex> g(t.m);
  t.blocks.emplace(key, std::move(b));
  return key;
}

HANDLE release(HANDLE mem) {
  if (!mem) return nullptr;
  auto& t = table();
  std::unique_ptr<block> b;
  {
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.blocks.find(mem);
    if (it == t.blocks.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      // An unknown handle is returned unchanged as the failure value; success returns null.
      return mem;
    }
    b = std::move(it->second);
    t.blocks.erase(it);
  }
  // Freed after the lock is dropped; the lock count is not checked, so a locked block is freed
  // too.
  std::free(b->data);
  return nullptr;
}

}  // namespace

bool global_bytes(HGLOBAL mem, std::vector<uint8_t>& out) {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.blocks.find(mem);
  if (it == t.blocks.end()) return false;
  // The copy is made under the table lock, so GlobalFree cannot release the memory mid-copy.
  const auto* p = static_cast<const uint8_t*>(it->second->data);
  out.assign(p, p + it->second->size);
  return true;
}

HGLOBAL global_from_bytes(const std::vector<uint8_t>& bytes) {
  HGLOBAL h = allocate(GMEM_MOVEABLE, bytes.size());
  if (!h) return nullptr;
  // allocate has released the lock, so the block is looked up again under it; empty input leaves
  // the single allocated byte untouched.
  std::lock_guard<std::mutex> g(table().m);
  if (!bytes.empty()) std::memcpy(table().blocks.at(h)->data, bytes.data(), bytes.size());
  return h;
}

}  // namespace winport

using namespace winport;

extern "C" HGLOBAL GlobalAlloc(UINT flags, SIZE_T size) { return allocate(flags, size); }

extern "C" LPVOID GlobalLock(HGLOBAL mem) {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.blocks.find(mem);
  if (it == t.blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Fixed blocks are not counted; their memory is returned directly.
  if (it->second->moveable) ++it->second->locks;
  return it->second->data;
}

extern "C" BOOL GlobalUnlock(HGLOBAL mem) {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.blocks.find(mem);
  if (it == t.blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  block& b = *it->second;
  // Fixed blocks always give FALSE with NO_ERROR.
  if (!b.moveable) {
    SetLastError(NO_ERROR);
    return FALSE;
  }
  if (b.locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  // After two locks, the first unlock returns TRUE with one lock left; the second returns FALSE
  // with NO_ERROR.
  if (--b.locks == 0) {
    SetLastError(NO_ERROR);
    return FALSE;
  }
  return TRUE;
}

extern "C" HGLOBAL GlobalFree(HGLOBAL mem) { return release(mem); }

extern "C" SIZE_T GlobalSize(HGLOBAL mem) {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.blocks.find(mem);
  if (it == t.blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Reports the size that was asked for, so a zero-size block gives 0.
  return it->second->size;
}

// Local blocks share the same table and code, so Local and Global handles work with either family.
extern "C" HLOCAL LocalAlloc(UINT flags, SIZE_T size) { return allocate(flags, size); }

extern "C" HLOCAL LocalFree(HLOCAL mem) { return release(mem); }

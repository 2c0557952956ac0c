/*
 * Keeps one process-wide table of object slots and gives each stored object a numeric handle that
 * packs its kind, the slot's generation and the slot index. add_object takes the first empty slot
 * or appends a new one, advances that slot's generation and returns the packed id. find_object and
 * remove_object decode an id through slot_of, which rejects any id whose kind, index or generation
 * no longer matches the slot. Every entry point takes the table lock before touching the table,
 * and slot_of relies on it being held. Slots hold shared_ptrs, so a holder keeps its object alive
 * after removal.
 */
#include "objects.h"

#include <mutex>
#include <vector>

namespace tavi_saf {

namespace {

constexpr uint32_t kSlots = 1u << 16, kGenerations = 1u << 12;

struct slot {
  uint32_t generation = 0;
  object_kind kind = kind_base64;
  std::shared_ptr<object> obj;
};

std::mutex& table_lock() {
  static std::mutex m;
  return m;
}

std::vector<slot>& table() {
  static std::vector<slot> t;
  return t;
}

slot* slot_of(SAF_HANDLE h, object_kind kind) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  // Any id at or above 2^31, or with other top bits than the asked kind, is refused before the
  // table is read. Example: kind 2, generation 5 and slot 3 pack to 0x20050003, which passes only
  // when kind 2 is asked.
  if (v >= (uintptr_t(1) << 31) || (v >> 28) != kind) return nullptr;
  uint32_t index = uint32_t(v & 0xFFFF), generation = uint32_t(v >> 16 & 0xFFF);
  auto& t = table();
  if (index >= t.size() || !t[index].obj || t[index].kind != kind || t[index].generation != generation)
    return nullptr;
  return &t[index];
}

}  // namespace

SAF_HANDLE add_object(object_kind kind, std::unique_ptr<object> o) {
  std::lock_guard<std::mutex> lock(table_lock());
  auto& t = table();
  size_t index = 0;
  while (index < t.size() && t[index].obj) ++index;
  if (index == t.size()) {
    // A full table of 65,536 slots with none free gives a null handle; the object passed in is
    // then destroyed with the unique_ptr.
    if (t.size() == kSlots) return nullptr;
    t.emplace_back();
  }
  slot& s = t[index];
  // A slot's generation moves on with each object, so an id that was closed stays dead for the
  // next 4,095 objects of that slot.
  s.generation = (s.generation + 1) % kGenerations;
  s.kind = kind;
  s.obj = std::move(o);
  uintptr_t id = uintptr_t(kind) << 28 | uintptr_t(s.generation) << 16 | index;
  return reinterpret_cast<SAF_HANDLE>(id);
}

std::shared_ptr<object> find_object(SAF_HANDLE h, object_kind kind) {
  std::lock_guard<std::mutex> lock(table_lock());
  slot* s = slot_of(h, kind);
  return s ? s->obj : nullptr;
}

bool remove_object(SAF_HANDLE h, object_kind kind) {
  std::lock_guard<std::mutex> lock(table_lock());
  slot* s = slot_of(h, kind);
  if (!s) return false;
  s->obj.reset();
  return true;
}

void remove_owned(const void* owner) {
  std::lock_guard<std::mutex> lock(table_lock());
  for (auto& s : table())
    if (s.obj && s.obj->owner == owner) s.obj.reset();
}

}  // namespace tavi_saf

#include "call.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vkey/store.h"

namespace tavi_saf {

namespace {

// The key's lock: this process's writes to a key's store (the call journal, scripted faults) one at
// a time, so its threads queue here instead of in the store's busy wait.
std::mutex& key_lock(const std::string& id) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto& m = locks[id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

// Both read the switches that the call's presence check read with it: rules and lines cost
// nothing while no test has turned them on.
bool scripted_fault(vkey::key* k, const char* op, SAF_UINT& rv) {
  if (!k || !k->state().faults) return false;
  k->forget_check();  // a rule may delay the call or remove the key: the body checks afresh
  vkey::call_fault f;
  {
    std::lock_guard<std::mutex> g(key_lock(k->id()));
    f = k->take_call_fault("saf", op);
  }
  switch (f.action) {
    case vkey::call_fault::fail:
      rv = SAF_UINT(f.arg);
      return true;
    case vkey::call_fault::delay:
      std::this_thread::sleep_for(std::chrono::milliseconds(f.arg));
      return false;
    case vkey::call_fault::remove:
      vkey::remove_key(k->id());
      return false;
    default:
      return false;
  }
}

void journal(vkey::key* k, const char* op, const std::string& summary, SAF_UINT rv) {
  if (!k || !k->state().journal) return;
  std::lock_guard<std::mutex> g(key_lock(k->id()));
  k->journal("saf", op, summary, int(rv));
}

std::string name_for_log(const uint8_t* p, SAF_UINT n) {
  std::string out;
  for (SAF_UINT i = 0; p && i < n && i < 64; ++i) out += p[i] >= 0x20 && p[i] < 0x7F ? char(p[i]) : '?';
  return out;
}

}  // namespace tavi_saf

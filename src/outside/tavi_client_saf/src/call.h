// The shape of every export: no exception past the C boundary, and for calls in an application
// the handle check with the application's lock held for the whole call, the key's scripted fault
// for the call and one journal line (names, lengths and results only, never a PIN). Calls without
// an application take no lock beyond their object's.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "app.h"

namespace tavi_saf {

// A fault the key's store scripts for this call ("saf" face): true with `rv` when it ends the
// call; a delay or a removal happens and the call goes on.
bool scripted_fault(vkey::key* k, const char* op, SAF_UINT& rv);
void journal(vkey::key* k, const char* op, const std::string& summary, SAF_UINT rv);

template <class F>
SAF_UINT guarded(F body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return SAR_MemoryErr;
  } catch (...) {
    return SAR_UnknownErr;
  }
}

// `body(app&, vkey::key*)` runs for a live application handle, with the application's lock held;
// the key is the present one or null. An application closed by then is an unknown handle.
template <class F>
SAF_UINT app_call(const char* op, SAF_HANDLE h, const std::string& summary, F body) {
  return guarded([&]() -> SAF_UINT {
    std::shared_ptr<app> a = find_app(h);
    if (!a) return SAR_NotInitializeErr;
    std::lock_guard<std::mutex> own(a->lock);
    if (a->closed) return SAR_NotInitializeErr;  // finalised while this call waited
    vkey::key* k = present_key();
    SAF_UINT rv = SAR_OK;
    if (!scripted_fault(k, op, rv)) rv = body(*a, k);
    journal(k, op, summary, rv);
    return rv;
  });
}

// A short, printable form of a caller's name for the journal.
std::string name_for_log(const uint8_t* p, SAF_UINT n);

}  // namespace tavi_saf

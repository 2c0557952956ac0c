// The device library's calls on a simulated key, counted from the key's journal.
#pragma once
#include <string>

#include "vkey/store.h"

namespace dal_journal {

// Calls of the entry `op` ("TAVI_DAL_Login", ...) on key `id`; -1 when its store does not open.
inline int calls(const std::string& id, const std::string& op) {
  vkey::store s;
  if (s.open(id) != vkey::ok) return -1;
  int n = 0;
  for (const auto& e : s.read_journal())
    if (e.face == "dal" && e.op == op) ++n;
  return n;
}

}  // namespace dal_journal

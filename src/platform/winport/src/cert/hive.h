// Certificate store databases: one SQLite file per owner, like the registry hives. The machine's
// is <root>/certstores/machine.db (0644, writable by its owner: root); each user's is
// <root>/Users/<user>/certstores.db (0600).
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../core/database.h"
#include "winport/types.h"

namespace winport {
namespace cert {

struct row {
  int64_t seq = 0;
  std::string der;
  std::map<DWORD, std::string> props;
};

class hive {
 public:
  hive(std::string path, bool machine);
  ~hive();
  hive(const hive&) = delete;
  hive& operator=(const hive&) = delete;

  bool usable() const { return file_.usable(); }
  bool writable() const { return file_.writable(); }
  std::mutex& lock() { return lock_; }

  // Each returns S_OK-like 0 or an HRESULT; called with lock() held. Changes run in a transaction
  // (begin, commit) of the file; a process that may only read the database reads a private copy
  // of it (detail::database).
  HRESULT begin();
  HRESULT commit();
  void rollback();
  HRESULT store_exists(const std::string& store, bool& yes);
  HRESULT create_store(const std::string& store);
  // The first certificate of the store after `after` in store order.
  HRESULT next(const std::string& store, int64_t after, row& out, bool& found);
  HRESULT all(const std::string& store, std::vector<row>& out);
  HRESULT find_der(const std::string& store, const std::string& der, int64_t& seq);
  HRESULT insert(const std::string& store, const std::string& der, const std::map<DWORD, std::string>& props,
                 int64_t& seq);
  HRESULT replace(int64_t seq, const std::string& der, const std::map<DWORD, std::string>& props);
  HRESULT load_props(int64_t seq, std::map<DWORD, std::string>& props);
  HRESULT set_prop(int64_t seq, DWORD id, const std::string* image);  // null image: remove
  HRESULT remove(int64_t seq);
  HRESULT exists(int64_t seq, bool& yes);

 private:
  HRESULT exec(const char* sql);
  HRESULT error(int rc) const;
  HRESULT props_of(sqlite3* db, int64_t seq, std::map<DWORD, std::string>& props);

  detail::database file_;
  std::mutex lock_;
};

// The hive of the local machine or of the current user (never null; may be unusable).
hive& machine_hive();
hive& user_hive();

}  // namespace cert
}  // namespace winport

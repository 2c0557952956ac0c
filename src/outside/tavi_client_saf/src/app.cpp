#include "app.h"

#include <pthread.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <shared_mutex>

#include "objects.h"
#include "vkey/saf.h"
#include "vkey/store.h"
#include "winport/device.h"

namespace tavi_saf {

namespace {

constexpr size_t kBlockLength = 16384;
static_assert(sizeof(SafAppContext) <= kBlockLength, "the context fits its mapping");
constexpr uint32_t kVersionWord = 0x01000001;
constexpr char kHeaderTag[] = "TAVI-SAF-CTX";

void* mmap_mapper(void* hint, size_t length, bool low) {
  return ::mmap(hint, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (low ? MAP_32BIT : 0), -1, 0);
}

std::atomic<mapper_fn>& mapper() {
  static std::atomic<mapper_fn> m{mmap_mapper};
  return m;
}

bool below_4g(void* p) {
  return p != MAP_FAILED && p && reinterpret_cast<uintptr_t>(p) + kBlockLength <= (uintptr_t(1) << 32);
}

// Never destroyed: applications still open at exit keep their blocks for whoever reads them last.
std::map<uintptr_t, std::shared_ptr<app>>& registry() {
  static auto* r = new std::map<uintptr_t, std::shared_ptr<app>>();
  return *r;
}

std::shared_mutex& registry_lock() {
  static std::shared_mutex m;
  return m;
}

struct binding {
  std::string id;
  uint64_t generation = 0;
  std::unique_ptr<vkey::key> k;
};

// Each thread's binding, released when the thread ends. The main thread's is never released, so
// calls made while the process exits (a library's unload closing its application) still have it.
binding& bound() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (pthread_key_create(&k, [](void* b) { delete static_cast<binding*>(b); }) != 0) throw std::bad_alloc();
    return k;
  }();
  auto* b = static_cast<binding*>(pthread_getspecific(key));
  if (!b) {
    auto made = std::make_unique<binding>();
    if (pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
    b = made.release();
  }
  return *b;
}

// The calling thread's file identity set to the process's own ids for the holder's life: a caller
// that took another user's file rights for the files it names (the adapter service does) still
// reaches the key as the process does.
class own_file_identity {
 public:
  own_file_identity() : uid_(uid_t(::setfsuid(::geteuid()))), gid_(gid_t(::setfsgid(::getegid()))) {}
  ~own_file_identity() {
    ::setfsgid(gid_);
    ::setfsuid(uid_);
  }
  own_file_identity(const own_file_identity&) = delete;
  own_file_identity& operator=(const own_file_identity&) = delete;

 private:
  uid_t uid_;
  gid_t gid_;
};

// The present key's serial, NUL-padded, in the context's 128-byte field.
void put_serial(app& a, vkey::key* k) {
  std::memset(a.block->field, 0, sizeof a.block->field);
  vkey::key_info info;
  if (k && k->info(info) == vkey::k_ok)
    std::memcpy(a.block->field, info.serial.data(), std::min(info.serial.size(), sizeof a.block->field - 1));
}

}  // namespace

void set_mapper(mapper_fn m) { mapper() = m ? m : mmap_mapper; }

SafAppContext* map_context() {
  mapper_fn m = mapper();
  void* p = m(nullptr, kBlockLength, true);
  if (below_4g(p)) return static_cast<SafAppContext*>(p);
  if (p != MAP_FAILED && p) ::munmap(p, kBlockLength);
  // MAP_32BIT failed or was ignored (valgrind may): ask for addresses below 4 GiB by hint.
  for (uintptr_t hint = 0x10000000; hint <= 0xF0000000; hint += 0x01000000) {
    p = m(reinterpret_cast<void*>(hint), kBlockLength, false);
    if (below_4g(p)) return static_cast<SafAppContext*>(p);
    if (p != MAP_FAILED && p) ::munmap(p, kBlockLength);
  }
  return nullptr;
}

void unmap_context(SafAppContext* block) {
  if (block) ::munmap(block, kBlockLength);
}

app::~app() { unmap_context(block); }

std::shared_ptr<app> find_app(SAF_HANDLE h) {
  std::shared_lock<std::shared_mutex> lock(registry_lock());
  auto it = registry().find(reinterpret_cast<uintptr_t>(h));
  return it == registry().end() ? nullptr : it->second;
}

uint8_t* intern(app& a, const std::string& bytes) {
  return reinterpret_cast<uint8_t*>(const_cast<char*>(a.interned.insert(bytes).first->data()));
}

SAF_UINT open_app(SAF_HANDLE* ph, const char* cfg_name) {
  if (!ph || !cfg_name) return SAR_IndataErr;
  auto a = std::make_shared<app>();
  a->cfg_name = cfg_name;
  SAF_UINT rv = load_config(a->cfg_name, a->cfg);
  if (rv != SAR_OK) return rv;
  a->block = map_context();
  if (!a->block) return SAR_MemoryErr;
  SafAppContext* c = a->block;
  std::memcpy(c->header, kHeaderTag, std::strlen(kHeaderTag));
  const uint32_t layout = 1;
  std::memcpy(c->header + 12, &layout, sizeof layout);
  c->A = kVersionWord;
  for (const auto& lib : a->cfg.device_libs) c->list1[c->N1++] = reinterpret_cast<char*>(intern(*a, lib));
  c->list2[c->N2++] = reinterpret_cast<char*>(intern(*a, a->cfg_name));
  c->B = uint32_t(a->cfg.roots.size());
  c->C = uint32_t(a->cfg.cas.size());
  // No key present is not an error: the application opens with an empty list.
  enum_certificates(*a, present_key(), nullptr);
  SafAppContext* block = a->block;
  std::unique_lock<std::shared_mutex> lock(registry_lock());
  registry()[reinterpret_cast<uintptr_t>(block)] = std::move(a);
  *ph = block;
  return SAR_OK;
}

SAF_UINT close_app(SAF_HANDLE h) {
  std::unique_lock<std::shared_mutex> lock(registry_lock());
  auto it = registry().find(reinterpret_cast<uintptr_t>(h));
  if (it == registry().end()) return SAR_NotInitializeErr;
  it->second->closed = true;
  remove_owned(it->second->block);
  // The block is unmapped when the last call holding the application has ended.
  registry().erase(it);
  return SAR_OK;
}

std::vector<std::pair<std::string, uint64_t>> present_keys() {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& e : winport::hub_list()) {
    vkey::key_info info;
    if (vkey::valid_id(e.id) && vkey::load_key(e.id, info) == vkey::ok && info.present &&
        info.insert_gen == e.generation)
      out.emplace_back(e.id, e.generation);
  }
  return out;
}

vkey::key* present_key() {
  binding& b = bound();
  // The binding is kept while its insertion lasts, as the key's store says: entries published
  // later sort after it, so the first present key stays the first while it stays present.
  if (b.k && b.k->check_present() == vkey::k_ok) return b.k.get();
  b.k.reset();
  own_file_identity own;  // whichever file rights the call runs with
  for (const auto& p : present_keys()) {
    auto k = std::make_unique<vkey::key>();
    if (k->bind(p.first, p.second) != vkey::k_ok) continue;
    b.id = p.first, b.generation = p.second, b.k = std::move(k);
    return b.k.get();
  }
  return nullptr;
}

SAF_UINT enum_certificates(app& a, vkey::key* k, UserCertList* caller) {
  std::vector<vkey::saf_cert_entry> entries;
  int r = k ? vkey::saf_certificates(*k, entries) : vkey::k_no_key;
  if (r != vkey::k_ok && r != vkey::k_no_key) return from_key(r);
  UserCertList& users = a.block->users;
  std::memset(&users, 0, sizeof users);
  std::memset(a.block->auxValue, 0, sizeof a.block->auxValue);
  for (const auto& e : entries) {
    uint32_t i = users.certCount++;
    users.certificate[i] = intern(a, std::string(e.der.begin(), e.der.end()));
    users.certificateLen[i] = uint32_t(e.der.size());
    users.containerName[i] = intern(a, e.container);
    users.containerNameLen[i] = uint32_t(e.container.size());
    users.keyUsage[i] = e.usage;
    a.block->auxValue[i] = uint32_t(e.alg_code);
  }
  put_serial(a, r == vkey::k_ok ? k : nullptr);
  if (caller && caller != &users) *caller = users;
  return SAR_OK;
}

SAF_UINT enum_containers(app& a, vkey::key* k, ContainerInfoList* caller) {
  std::vector<vkey::saf_container_entry> entries;
  int r = k ? vkey::saf_container_list(*k, entries) : vkey::k_no_key;
  if (r != vkey::k_ok && r != vkey::k_no_key) return from_key(r);
  std::memset(caller, 0, sizeof *caller);
  for (const auto& e : entries) {
    uint32_t i = caller->containerCount++;
    caller->containerName[i] = intern(a, e.name);
    caller->containerNameLen[i] = uint32_t(e.name.size());
    caller->keyUsage[i] = e.usages;
    caller->auxValue[i] = uint32_t(e.alg_code);
  }
  return SAR_OK;
}

}  // namespace tavi_saf

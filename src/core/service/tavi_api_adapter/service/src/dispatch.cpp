#include "dispatch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "file_rights.h"
#include "saf_context.h"
#include "velora/xlog.h"
#include "vkey/store.h"
#include "winport/device.h"
#include "winport/log_budget.h"

namespace adapter_service {

using adapter::ArgCodec;
using adapter::ArgList;
using adapter::ArgValue;
using adapter::CallRow;
using adapter::ItemKind;
using adapter::Serve;
using adapter::Slot;
using adapter::ULong32;
using adapter::WireItem;

namespace {

constexpr const char* kLogPrefix = "\n[服务进程]:";

// Whose log budget a line about a request counts in.
uint32_t user_of(const Peer& peer) { return peer.known ? peer.uid : winport::kUnknownUser; }

uint32_t number_of(const ArgValue& v) {
  if (const auto* u = std::get_if<uint32_t>(&v)) return *u;
  if (const auto* l = std::get_if<ULong32>(&v)) return l->value;
  return 0;
}

uint32_t low32(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
SAF_HANDLE handle_of(uint32_t v) { return reinterpret_cast<SAF_HANDLE>(uintptr_t(v)); }

bool certificate_list(const CallRow& row) { return row.api_type == 114 || row.api_type == 116; }

// A request the row refuses: element 0 alone goes back.
struct Refused {};

// The application contexts each peer user holds through the service.
class ContextCounts {
 public:
  bool add(uid_t uid, uint32_t bound) {
    std::lock_guard<std::mutex> lock(lock_);
    uint32_t& n = counts_[uid];
    if (n >= bound) return false;
    ++n;
    return true;
  }
  void remove(uid_t uid) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = counts_.find(uid);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex lock_;
  std::map<uid_t, uint32_t> counts_;
};

ContextCounts& contexts() {
  static ContextCounts* c = new ContextCounts();  // lives until the process ends
  return *c;
}

// The key the library works with: the first present key in hub order, with its insertion.
std::string present_key() {
  for (const auto& e : winport::hub_list())
    if (vkey::valid_id(e.id)) return e.id + "/" + std::to_string(e.generation);
  return std::string();
}

// Logins made through the service: the users that logged in, with the PIN, to the present key's
// current insertion. The key's own login is key-wide; through the service it is theirs alone.
class LoginOwners {
 public:
  bool owns(uid_t uid, const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    return !key.empty() && key == key_ && users_.count(uid) != 0;
  }
  void add(uid_t uid, const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    if (key != key_) users_.clear();
    key_ = key;
    users_.insert(uid);
  }
  // A logout ends the login for everyone who shared it.
  void clear() {
    std::lock_guard<std::mutex> lock(lock_);
    users_.clear();
  }
  void keep(const std::function<bool(uid_t)>& kept) {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = users_.begin(); it != users_.end();) it = kept(*it) ? std::next(it) : users_.erase(it);
  }

 private:
  std::mutex lock_;
  std::string key_;
  std::set<uid_t> users_;
};

LoginOwners& logins() {
  static LoginOwners* l = new LoginOwners();  // lives until the process ends
  return *l;
}

// Rows that use a container's private key.
bool private_key_row(uint16_t api_type) {
  switch (api_type) {
    case 132: case 133: case 137: case 142: case 151: case 154: case 156: case 159:
    case 172: case 173: case 174: case 178: case 182: case 185: case 195:
      return true;
    default:
      return false;
  }
}

// Containers of this name need no login.
bool needs_no_login(const std::string& container) { return container.find("SCAN_CONTAINER") != std::string::npos; }

// Reads like the library's own casts: element 0 must be a text and every number the row reads
// must be of its kind; anything else ends the connection.
void check_kinds(const CallRow& row, const std::vector<WireItem>& items, const ArgList& request) {
  for (size_t i = 0; i < items.size() && 1 + i < request.size(); ++i) {
    const ArgValue& v = request[1 + i];
    if (items[i].kind == ItemKind::uint_item && !std::holds_alternative<uint32_t>(v))
      throw RequestError(std::string("bad cast: unsigned int expected, api_type ") + std::to_string(row.api_type));
    if (items[i].kind == ItemKind::ulong_item && !std::holds_alternative<ULong32>(v))
      throw RequestError(std::string("bad cast: unsigned long expected, api_type ") + std::to_string(row.api_type));
  }
}

// Everything one call needs, per parameter, and the records it passes.
class Call {
 public:
  Call(const CallRow& row, const ArgList& request, const DispatchLimits& limits)
      : row_(row), request_(request), limits_(limits), items_(adapter::request_items(row)) {
    params_ = std::strlen(row.params);
    slots_.resize(params_);
    values_.assign(params_, 0);
    handles_.assign(params_, nullptr);
    buffers_.resize(params_);
    room_.assign(params_, 0);
    item_of_.assign(params_, 0);
    for (size_t i = 0; i < items_.size(); ++i) item_of_[size_t(items_[i].param)] = 1 + i;
    std::memset(&record_, 0, sizeof record_);
    std::memset(&certs_, 0, sizeof certs_);
    std::memset(&containers_, 0, sizeof containers_);
    std::memset(&blobs_, 0, sizeof blobs_);
  }
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void prepare();
  SAF_UINT call(SafLibrary& library, const Peer& peer);
  // The peer's hold on the handles, contexts and login the call uses: 0 when it may go on, else
  // the result it gets without calling the library.
  SAF_UINT check_session(const Peer& peer, const SessionObjects& session);
  // What the call made or ended, recorded for the session.
  void record(SAF_UINT rv, const Peer& peer, SessionObjects& session);
  void reply(SAF_UINT rv, ArgList& out) const;
  // A call the session check refused: the reply carries no output.
  void refuse() { empty_outputs(); }
  void log_failure(SAF_UINT rv, const Peer& peer) const;

 private:
  const ArgValue& item(size_t param) const { return request_[item_of_[param]]; }
  uint32_t number(size_t param) const { return number_of(item(param)); }
  // The container a row names: its first input bytes (for a key handle's row, the symmetric-key
  // object's container).
  std::string container(const SessionObjects& session) const;
  uint8_t* allocate(size_t param, uint32_t capacity);
  void take_summary(size_t param);
  void take_blob_list(size_t param);
  void empty_outputs();
  void context_items(SAF_UINT rv, ArgList& out) const;

  const CallRow& row_;
  const ArgList& request_;
  const DispatchLimits& limits_;
  std::vector<WireItem> items_;
  size_t params_ = 0;
  std::vector<size_t> item_of_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> values_;
  std::vector<SAF_HANDLE> handles_;
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  std::vector<uint32_t> room_;  // bytes of an o, f or b buffer that may go back
  std::vector<std::unique_ptr<uint8_t[]>> copies_;
  SAF_DEVINFO record_;
  UserCertList certs_;
  ContainerInfoList containers_;
  BLOB_LIST blobs_;
  // A context counted for the peer that its session has not taken over yet, and the library the
  // call went to.
  bool counted_ = false;
  uid_t counted_uid_ = 0;
  SafLibrary* library_ = nullptr;
};

// A call that ends by an exception after counting a context gives the count back, and closes the
// context when the library opened one that its session never recorded.
Call::~Call() {
  if (!counted_) return;
  if (handles_[0] && library_) {
    try {
      Slot slot;
      slot.p = handles_[0];
      library_->call(*adapter::find_call(101), &slot);
    } catch (...) {
      XLOG_ERROR("%sSAF_Initialize......context of a failed call not closed\n", kLogPrefix);
    }
  }
  contexts().remove(counted_uid_);
}

// A zeroed buffer of capacity + 1 bytes (the library may terminate a text in it).
uint8_t* Call::allocate(size_t param, uint32_t capacity) {
  if (capacity > limits_.max_capacity) throw Refused{};
  buffers_[param].reset(new (std::nothrow) uint8_t[size_t(capacity) + 1]());
  if (!buffers_[param]) throw Refused{};
  room_[param] = capacity;
  return buffers_[param].get();
}

void Call::take_summary(size_t param) {
  SafListSummary summary;
  std::memset(&summary, 0, sizeof summary);
  if (const uint8_t* data = ArgCodec::GetPtrLengthData(item(param))) std::memcpy(&summary, data, sizeof summary);
  // check_request has seen a whole summary of at most 64 entries; an empty one hands back none.
  if (certificate_list(row_)) {
    certs_.certCount = summary.count;
    for (uint32_t k = 0; k < summary.count; ++k) {
      certs_.certificateLen[k] = summary.a[k];
      certs_.containerNameLen[k] = summary.b[k];
      certs_.keyUsage[k] = summary.c[k];
    }
    slots_[param].p = &certs_;
  } else {
    containers_.containerCount = summary.count;
    for (uint32_t k = 0; k < summary.count; ++k) {
      containers_.containerNameLen[k] = summary.a[k];
      containers_.keyUsage[k] = summary.b[k];
      containers_.auxValue[k] = summary.c[k];
    }
    slots_[param].p = &containers_;
  }
}

// Entry k of the list is the k-th item after the row's own; an entry of length 0 has no bytes.
void Call::take_blob_list(size_t param) {
  SafListBlock block;
  std::memset(&block, 0, sizeof block);
  if (const uint8_t* data = ArgCodec::GetPtrLengthData(item(param))) std::memcpy(&block, data, sizeof block);
  blobs_.count = block.count;
  for (uint32_t k = 0; k < block.count; ++k) {
    if (block.len[k] == 0) continue;
    const uint8_t* bytes = ArgCodec::GetPtrLengthData(request_[1 + items_.size() + k]);
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size_t(block.len[k]) + 1]());
    if (!copy) throw Refused{};
    std::memcpy(copy.get(), bytes, block.len[k]);
    blobs_.ptr[k] = copy.get();
    blobs_.len[k] = block.len[k];
    copies_.push_back(std::move(copy));
  }
  slots_[param].p = &blobs_;
}

void Call::prepare() {
  const char* c = row_.params;
  for (size_t i = 0; i < params_; ++i) {
    Slot& s = slots_[i];
    switch (c[i]) {
      case 'a':
      case 'k': s.p = handle_of(number(i)); break;
      case 'u':
      case 'l':
      case 'c':
      case 'm': s.u = number(i); break;
      case 'i':
      case 'j':
      case 'z': s.p = ArgCodec::GetPtrLengthData(item(i)); break;
      case 'o': {
        // The marker only tells whether the caller has a buffer; its capacity is the next item.
        const uint32_t capacity = number(i + 1);
        if (ArgCodec::GetPtrLengthData(item(i)) && capacity != 0) s.p = allocate(i, capacity);
        break;
      }
      case 'f':
        if (slots_[i - 1].u != 0) s.p = allocate(i, slots_[i - 1].u);
        break;
      case 'b': {
        // A writable copy of the caller's bytes, of which the value length goes back.
        const size_t have = adapter::ptr_length_size(item(i));
        if (have != 0) {
          uint8_t* copy = allocate(i, uint32_t(have));
          std::memcpy(copy, ArgCodec::GetPtrLengthData(item(i)), have);
          s.p = copy;
        }
        room_[i] = number(i + 1);
        break;
      }
      case 'n':
      case 'N':
      case 'q':
      case 'd':
      case 's':
        values_[i] = number(i);
        s.p = &values_[i];
        break;
      case 'p': s.p = &values_[i]; break;
      case 'h':
        handles_[i] = handle_of(number(i));
        s.p = &handles_[i];
        break;
      case 'g': s.p = &handles_[i]; break;
      case 'r': s.p = &record_; break;  // zeroed: the caller's bytes are not passed on
      case 'e': take_blob_list(i); break;
      case 'x': s.p = certificate_list(row_) ? static_cast<void*>(&certs_) : static_cast<void*>(&containers_); break;
      case 'X': take_summary(i); break;
      default: break;
    }
  }
}

// A file request that cannot run with the peer's rights: the usual reply with empty outputs.
void Call::empty_outputs() {
  for (size_t i = 0; i < params_; ++i) {
    buffers_[i].reset();
    room_[i] = 0;
    if (row_.params[i] == 'n' || row_.params[i] == 'N') values_[i] = 0;
  }
}

// The library locks what calls share (the key, an object); the file identity is the serving
// thread's own.
SAF_UINT Call::call(SafLibrary& library, const Peer& peer) {
  library_ = &library;
  if (row_.serve != Serve::file) return library.call(row_, slots_.data());
  if (!peer.known) {
    XLOG_ERROR_FOR(winport::kUnknownUser, "file requests refused", "%s%s......peer unknown, file request refused\n",
                   kLogPrefix, row_.name);
    empty_outputs();
    return SAR_FileErr;
  }
  FileIdentity identity(peer.uid, peer.gid);
  if (!identity.ok()) {
    XLOG_ERROR_FOR(peer.uid, "file requests refused",
                   "%s%s......file rights of uid %u not taken, file request refused\n", kLogPrefix, row_.name,
                   unsigned(peer.uid));
    empty_outputs();
    return SAR_FileErr;
  }
  return library.call(row_, slots_.data());
}

std::string Call::container(const SessionObjects& session) const {
  for (size_t i = 0; i < params_; ++i) {
    if (row_.params[i] == 'k') {
      auto it = session.objects.find(number(i));
      return it == session.objects.end() ? std::string() : it->second.container;
    }
    if (row_.params[i] == 'i') {
      const uint8_t* p = ArgCodec::GetPtrLengthData(item(i));
      return p ? std::string(reinterpret_cast<const char*>(p), number(i + 1)) : std::string();
    }
  }
  return std::string();
}

SAF_UINT Call::check_session(const Peer& peer, const SessionObjects& session) {
  for (size_t i = 0; i < params_; ++i) {
    if (row_.params[i] == 'a' && !session.apps.count(number(i))) return SAR_NotInitializeErr;
    if (row_.params[i] == 'k' && !session.objects.count(number(i))) return SAR_ObjErr;
  }
  if (row_.api_type == 100 && !contexts().add(peer.uid, limits_.contexts_per_user)) {
    XLOG_ERROR_FOR(peer.uid, "contexts over the bound", "%sSAF_Initialize......uid %u holds %u contexts, no more\n",
                   kLogPrefix, unsigned(peer.uid), limits_.contexts_per_user);
    return SAR_MemoryErr;
  }
  if (row_.api_type == 100) {
    counted_ = true;
    counted_uid_ = peer.uid;
  }
  const bool login_bound = row_.api_type == 105 || row_.api_type == 162 ||
                           (private_key_row(row_.api_type) && !needs_no_login(container(session)));
  if (!login_bound) return SAR_OK;
  // Without a key there is no login to own: the answer is the library's for an absent key.
  const std::string key = present_key();
  if (logins().owns(peer.uid, key)) return SAR_OK;
  return key.empty() ? SAR_NoKeyErr : SAR_NotLoginErr;
}

void Call::record(SAF_UINT rv, const Peer& peer, SessionObjects& session) {
  const uint16_t t = row_.api_type;
  if (t == 100) {
    if (rv == SAR_OK && handles_[0])
      session.apps.insert(low32(handles_[0]));
    else
      contexts().remove(peer.uid);
    counted_ = false;
    return;
  }
  if (t == 101) {
    const uint32_t app = number(0);
    if (rv != SAR_OK || !session.apps.erase(app)) return;
    contexts().remove(peer.uid);
    // The library destroyed the objects made under the context.
    for (auto it = session.objects.begin(); it != session.objects.end();)
      it = it->second.app == app ? session.objects.erase(it) : std::next(it);
    return;
  }
  if (t == 121 || t == 129 || t == 143 || t == 144) {
    session.objects.erase(number(0));
    return;
  }
  if ((t == 103 || t == 104) && rv == SAR_OK) logins().add(peer.uid, present_key());
  if (t == 105 && rv == SAR_OK) logins().clear();
  if (rv != SAR_OK) return;
  // A new object: its application and container, or its parent object's.
  SessionObject made;
  for (size_t i = 0; i < params_; ++i) {
    if (row_.params[i] == 'a') made.app = number(i);
    if (row_.params[i] == 'k') {
      auto parent = session.objects.find(number(i));
      if (parent != session.objects.end()) made = parent->second;
    }
  }
  if (t == 140) made.container = container(session);
  for (size_t i = 0; i < params_; ++i)
    if ((row_.params[i] == 'g' || row_.params[i] == 'h') && handles_[i]) session.objects[low32(handles_[i])] = made;
}

void Call::reply(SAF_UINT rv, ArgList& out) const {
  for (const WireItem& w : adapter::reply_items(row_)) {
    const size_t i = size_t(w.param);
    switch (w.code) {
      case 'o': {
        // Never more than the buffer holds, whatever length the library reports.
        const uint32_t n = std::min(values_[i + 1], room_[i]);
        ArgCodec::AppendPtrLength(buffers_[i].get(), int32_t(n), out);
        break;
      }
      case 'f':
      case 'b': ArgCodec::AppendPtrLength(buffers_[i].get(), int32_t(room_[i]), out); break;
      case 'n':
      case 'p':
      case 'q':
      case 'd': out.emplace_back(values_[i]); break;
      case 'N': out.emplace_back(ULong32{values_[i]}); break;
      case 'c': out.emplace_back(slots_[i].u); break;
      case 'm': out.emplace_back(ULong32{room_[i - 1]}); break;
      case 'h':
      case 'g': out.emplace_back(ULong32{low32(handles_[i])}); break;
      case 'r': ArgCodec::AppendPtrLength(&record_, int32_t(sizeof record_), out); break;
      case 'x': {
        SafListSummary summary;
        std::memset(&summary, 0, sizeof summary);
        if (certificate_list(row_)) {
          summary.count = saf::clamp_count(certs_.certCount, SAF_MAX_LIST_ENTRIES);
          for (uint32_t k = 0; k < summary.count; ++k) {
            summary.a[k] = certs_.certificateLen[k];
            summary.b[k] = certs_.containerNameLen[k];
            summary.c[k] = certs_.keyUsage[k];
          }
        } else {
          summary.count = saf::clamp_count(containers_.containerCount, SAF_MAX_LIST_ENTRIES);
          for (uint32_t k = 0; k < summary.count; ++k) {
            summary.a[k] = containers_.containerNameLen[k];
            summary.b[k] = containers_.keyUsage[k];
            summary.c[k] = containers_.auxValue[k];
          }
        }
        ArgCodec::AppendPtrLength(&summary, int32_t(sizeof summary), out);
        break;
      }
      default: break;
    }
  }
  out.emplace_back(int32_t(rv));
  if (row_.shape == adapter::CallShape::context) context_items(rv, out);
}

void append_bytes(const void* data, uint32_t length, ArgList& out) {
  ArgCodec::AppendPtrLength(data, data ? int32_t(std::min<uint32_t>(length, 0x7FFFFFFFu)) : 0, out);
}

void append_text(const char* text, ArgList& out) {
  append_bytes(text, text ? uint32_t(std::strlen(text)) : 0, out);
}

// After rv: the application context of row 100, the entries of rows 114 and 115. Each field is
// one item at a fixed place, an empty one where the library has no data, so the client never reads
// one entry's bytes as another's.
void Call::context_items(SAF_UINT rv, ArgList& out) const {
  if (row_.api_type == 100) {
    const SAF_HANDLE app = handles_[0];
    if (!app) return;
    if (reinterpret_cast<uintptr_t>(app) >> 32)
      XLOG_ERROR("%sSAF_Initialize......application handle %p does not fit 32 bits\n", kLogPrefix, app);
    const SafAppContext& ctx = *static_cast<const SafAppContext*>(app);
    SafAppContextSnapshot snapshot = saf::pack_snapshot(ctx);
    snapshot.N1 = saf::clamp_count(ctx.N1, SAF_MAX_CONTEXT_TEXTS);
    snapshot.N2 = saf::clamp_count(ctx.N2, SAF_MAX_CONTEXT_TEXTS);
    snapshot.certCount = saf::clamp_count(ctx.users.certCount, SAF_MAX_LIST_ENTRIES);
    ArgCodec::AppendPtrLength(&snapshot, int32_t(sizeof snapshot), out);
    for (uint32_t i = 0; i < snapshot.N1; ++i) append_text(ctx.list1[i], out);
    for (uint32_t i = 0; i < snapshot.N2; ++i) append_text(ctx.list2[i], out);
    for (uint32_t k = 0; k < snapshot.certCount; ++k) {
      append_bytes(ctx.users.certificate[k], ctx.users.certificateLen[k], out);
      append_bytes(ctx.users.containerName[k], ctx.users.containerNameLen[k], out);
    }
    return;
  }
  if (rv != 0) return;
  if (row_.api_type == 114) {
    for (uint32_t k = 0; k < saf::clamp_count(certs_.certCount, SAF_MAX_LIST_ENTRIES); ++k) {
      append_bytes(certs_.certificate[k], certs_.certificateLen[k], out);
      append_bytes(certs_.containerName[k], certs_.containerNameLen[k], out);
    }
  } else if (row_.api_type == 115) {
    for (uint32_t k = 0; k < saf::clamp_count(containers_.containerCount, SAF_MAX_LIST_ENTRIES); ++k)
      append_bytes(containers_.containerName[k], containers_.containerNameLen[k], out);
  }
}

void Call::log_failure(SAF_UINT rv, const Peer& peer) const {
  std::vector<uint32_t> made, after;
  for (size_t i = 0; i < params_; ++i) {
    switch (row_.params[i]) {
      case 'a':
      case 'k': made.push_back(number(i)); break;
      case 'h':
      case 'g': made.push_back(low32(handles_[i])); break;
      case 'p':
      case 'q':
      case 'd':
      case 's':
      case 'n':
      case 'N': after.push_back(values_[i]); break;
      default: break;
    }
  }
  const std::string fields = log_fields(row_, request_, made.data(), made.size(), after.data(), after.size(), rv);
  XLOG_ERROR_FOR(user_of(peer), (std::string("failed calls of ") + row_.name).c_str(), "%s%s......%s\n", kLogPrefix,
                 row_.name, fields.c_str());
}

}  // namespace

std::string log_fields(const CallRow& row, const ArgList& request, const uint32_t* made, size_t made_count,
                       const uint32_t* after, size_t after_count, SAF_UINT rv) {
  // Each conversion of the format takes one value: a handle field the next handle, the first
  // non-handle fields the request items named by the row, the others the values the call left;
  // the last conversion is rv.
  std::vector<uint32_t> values;
  const char* items = row.log_items ? row.log_items : "";
  size_t made_at = 0, after_at = 0;
  const char* f = row.log;
  if (!f) return std::string();
  const char* field_start = f;
  for (const char* p = f; *p; ++p) {
    if (*p == ',') field_start = p + 1;
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    while (*field_start == ' ') ++field_start;
    const bool is_rv = std::strncmp(field_start, "rv=", 3) == 0;
    if (is_rv) {
      values.push_back(rv);
    } else if (*field_start == 'h') {
      values.push_back(made_at < made_count ? made[made_at++] : 0);
    } else if (*items) {
      const size_t k = size_t(*items++ - '0');
      values.push_back(k < request.size() ? number_of(request[k]) : 0);
    } else {
      values.push_back(after_at < after_count ? after[after_at++] : 0);
    }
  }
  values.resize(10, 0);
  char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, f, values[0], values[1], values[2], values[3], values[4], values[5], values[6],
                values[7], values[8], values[9]);
#pragma GCC diagnostic pop
  return text;
}

void ReleaseSession(SessionObjects& session, SafLibrary& library, const Peer& peer) {
  // Each object kind (its handle's top bits) with the row that destroys it: key handles and
  // symmetric-key objects first, then the rest; their contexts last.
  static const std::pair<uint32_t, uint16_t> kDestroy[] = {{4, 144}, {3, 143}, {1, 121}, {2, 129}};
  for (const auto& [kind, api_type] : kDestroy) {
    for (const auto& entry : session.objects) {
      if (entry.first >> 28 != kind) continue;
      adapter::Slot slot;
      slot.p = handle_of(entry.first);
      library.call(*adapter::find_call(api_type), &slot);
    }
  }
  session.objects.clear();
  for (uint32_t app : session.apps) {
    adapter::Slot slot;
    slot.p = handle_of(app);
    library.call(*adapter::find_call(101), &slot);
    if (peer.known) contexts().remove(peer.uid);
  }
  session.apps.clear();
}

void EndLogins(const std::function<bool(uid_t)>& kept) { logins().keep(kept); }

void Dispatch(uint16_t api_type, const ArgList& request, ArgList& reply, SafLibrary& library, const Peer& peer,
              const DispatchLimits& limits, SessionObjects* session) {
  reply.clear();
  if (request.empty() || !std::holds_alternative<std::string>(request[0]))
    throw RequestError("bad cast: element 0 is not a text");
  reply.push_back(request[0]);
  const CallRow* row = adapter::find_call(api_type);
  if (!row || row->serve == Serve::none) {
    XLOG_ERROR_FOR(user_of(peer), "unknown functions", "%s接口函数没有找到...... %d\n", kLogPrefix,
                   int(api_type));
    return;
  }
  check_kinds(*row, adapter::request_items(*row), request);
  if (!adapter::check_request(*row, request)) {
    XLOG_ERROR_FOR(user_of(peer), "requests refused", "%s%s......request refused\n", kLogPrefix, row->name);
    return;
  }
  try {
    Call call(*row, request, limits);
    call.prepare();
    SAF_UINT rv = !session ? SAR_OK : peer.known ? call.check_session(peer, *session) : SAR_FileErr;
    if (rv == SAR_OK) {
      rv = call.call(library, peer);
      if (session) call.record(rv, peer, *session);
    } else {
      call.refuse();
    }
    if (rv != 0) call.log_failure(rv, peer);
    call.reply(rv, reply);
  } catch (const Refused&) {
    XLOG_ERROR_FOR(user_of(peer), "requests refused", "%s%s......request refused\n", kLogPrefix, row->name);
    reply.resize(1);
  } catch (const std::bad_alloc&) {
    XLOG_ERROR_FOR(user_of(peer), "requests refused", "%s%s......request refused: no memory\n", kLogPrefix,
                   row->name);
    reply.resize(1);
  }
}

}  // namespace adapter_service

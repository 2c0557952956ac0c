// Device notifications from the device hub.
#include "winport/notify.h"

#include <errno.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "winport/device.h"
#include "winport/error.h"
#include "winport/service.h"
#include "winport/text.h"
#include "winport/window.h"

namespace {

// recipient is a service status handle when service is set, and a window otherwise. all_classes
// skips the cls filter. wide chooses the W or A record layout.
struct registration {
  HANDLE recipient;
  bool service;
  bool all_classes;
  bool wide;
  GUID cls;
};

// The watcher thread runs until the process ends: what it uses is never destroyed, so the
// process's exit cannot pull it from under the thread.
struct watch_state {
  std::mutex lock;
  // Every live registration. The pointers themselves are the handles returned to callers.
  std::set<registration*> regs;
  // Set while a watcher thread runs. It is cleared when the watched folder disappears, so the next
  // registration starts a new one.
  bool watching = false;
  // The listing from the previous wake. Each new listing is compared against it to find arrivals
  // and removals.
  std::map<std::string, winport::hub_entry> present;  // by entry name
};
// Allocated on the heap and never freed. The references below are aliases for its members.
watch_state& g_state = *new watch_state;
std::mutex& g_lock = g_state.lock;
std::set<registration*>& g_regs = g_state.regs;
bool& g_watching = g_state.watching;
std::map<std::string, winport::hub_entry>& g_present = g_state.present;

// If two entries share a name, the later one replaces the earlier.
std::map<std::string, winport::hub_entry> snapshot() {
  std::map<std::string, winport::hub_entry> m;
  for (auto& e : winport::hub_list()) m[e.name] = e;
  return m;
}

std::vector<uint8_t> make_record(const GUID& cls, const std::string& path, bool wide) {
  std::vector<uint8_t> rec;
  if (wide) {
    std::wstring name = winport::utf8_to_wide(path);
    // The size is the header up to dbcc_name plus the name and its terminator, raised to at least
    // the whole struct. For example, a one-character name gives the offset plus 2 WCHARs, rounded
    // up to sizeof the struct when that is smaller. The zero fill clears any padding.
    size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR);
    if (size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) size = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W);
    rec.assign(size, 0);
    auto* r = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(rec.data());
    r->dbcc_size = (DWORD)size;
    r->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    r->dbcc_classguid = cls;
    memcpy(r->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  } else {
    std::string name = winport::utf8_to_acp(path);
    size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + name.size() + 1;
    if (size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) size = sizeof(DEV_BROADCAST_DEVICEINTERFACE_A);
    rec.assign(size, 0);
    auto* r = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(rec.data());
    r->dbcc_size = (DWORD)size;
    r->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    r->dbcc_classguid = cls;
    memcpy(r->dbcc_name, name.c_str(), name.size() + 1);
  }
  return rec;
}

// Each entry can give two records, one for its USB path and one for its HID path, and an empty
// path gives none. A registration for all classes can therefore get two records for one device.
void deliver(const std::vector<registration>& regs, DWORD event, const winport::hub_entry& e) {
  const std::pair<const GUID*, const std::string*> interfaces[] = {
      {&winport::usb_device_interface_guid(), &e.usb_path}, {&winport::hid_interface_guid(), &e.hid_path}};
  for (const auto& r : regs) {
    for (const auto& itf : interfaces) {
      if (itf.second->empty()) continue;
      if (!r.all_classes && memcmp(&r.cls, itf.first, sizeof(GUID)) != 0) continue;
      std::vector<uint8_t> rec = make_record(*itf.first, *itf.second, r.wide);
      if (r.service)
        winport::service_post_control(static_cast<SERVICE_STATUS_HANDLE>(r.recipient), SERVICE_CONTROL_DEVICEEVENT,
                                      event, rec.data(), rec.size());
      else
        winport::post_message_data(static_cast<HWND>(r.recipient), WM_DEVICECHANGE, event, rec.data(), rec.size());
    }
  }
}

// Reaches only windows owned by this process. Returning TRUE keeps the enumeration going over
// every top-level window.
BOOL CALLBACK post_nodes_changed(HWND hwnd, LPARAM) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == (DWORD)getpid()) PostMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  return TRUE;
}

void watch(int fd) {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // A read error or end of file ends the thread. EINTR only retries the read.
    if (n <= 0) return;
    // A hub folder went away with its machine root: nothing more will arrive, and a listing now
    // would only make the caller's own folder again.
    bool gone = false;
    // Events have variable length: each is a header followed by ev->len bytes of name.
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (ev->mask & (IN_DELETE_SELF | IN_IGNORED)) gone = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
    if (gone) {
      close(fd);
      std::lock_guard<std::mutex> l(g_lock);
      g_watching = false;
      return;
    }
    // The listing is taken outside the lock. Only the comparison and the swap run under it, so the
    // next wake compares against this listing.
    auto now = snapshot();
    std::vector<winport::hub_entry> arrived, removed;
    std::vector<registration> regs;
    {
      std::lock_guard<std::mutex> l(g_lock);
      for (auto& kv : now)
        if (!g_present.count(kv.first)) arrived.push_back(kv.second);
      for (auto& kv : g_present)
        if (!now.count(kv.first)) removed.push_back(kv.second);
      g_present.swap(now);
      // Registrations are copied under the lock and delivered without it. An unregistration during
      // delivery therefore frees nothing still in use.
      for (auto* r : g_regs) regs.push_back(*r);
    }
    // A wake that leaves the set of entry names unchanged posts nothing.
    if (arrived.empty() && removed.empty()) continue;
    // Removals go out before arrivals, so a renamed entry is seen leaving and then arriving.
    for (const auto& e : removed) deliver(regs, DBT_DEVICEREMOVECOMPLETE, e);
    for (const auto& e : arrived) deliver(regs, DBT_DEVICEARRIVAL, e);
    // After the per-interface records, each window of this process also gets one
    // DBT_DEVNODES_CHANGED.
    EnumWindows(post_nodes_changed, 0);
  }
}

// Starts the watcher once; the present devices at that moment are not reported. It watches the
// folders the process lists and no other: another user's entries wake it never.
bool start_watch_locked() {
  // The caller must hold g_lock. Both callers in this file take it first.
  if (g_watching) return true;
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  const auto folders = winport::hub_folders();
  const uint32_t changes = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF;
  // Succeeds only if there is at least one folder and every watch was added. One failure drops
  // them all by closing the descriptor.
  bool watched = !folders.empty();
  for (const auto& dir : folders) watched = watched && inotify_add_watch(fd, dir.c_str(), changes) >= 0;
  if (!watched) {
    close(fd);
    return false;
  }
  // The baseline is set before the thread starts, so its first wake reports only changes made
  // after this point.
  g_present = snapshot();
  // The thread owns fd from here on.
  std::thread([fd] { watch(fd); }).detach();
  g_watching = true;
  return true;
}

HDEVNOTIFY register_notification(HANDLE recipient, LPVOID filter, DWORD flags, bool wide) {
  // Only the service-handle and all-classes flags are accepted.
  if (!recipient || !filter || (flags & ~(DWORD)(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto* hdr = static_cast<const DEV_BROADCAST_HDR*>(filter);
  if (hdr->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    SetLastError(hdr->dbch_devicetype == DBT_DEVTYP_HANDLE ? ERROR_NOT_SUPPORTED : ERROR_INVALID_DATA);
    return nullptr;
  }
  // The caller's size must at least reach dbcc_name, so that the class GUID read below lies inside
  // the filter.
  if (hdr->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  const bool service = (flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0;
  // A window recipient is checked here once. A service handle is not checked.
  if (!service && !IsWindow(static_cast<HWND>(recipient))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Built before the lock is taken, and deleted again if the watcher cannot start.
  auto* r = new registration{recipient, service, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0, wide,
                             static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter)->dbcc_classguid};
  std::lock_guard<std::mutex> l(g_lock);
  if (!start_watch_locked()) {
    delete r;
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // Unregistration accepts only pointers still in this set, so a second unregistration of the same
  // handle fails with ERROR_INVALID_HANDLE.
  g_regs.insert(r);
  return r;
}

}  // namespace

WINPORT_EXTERN_C WINPORT_API HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  return register_notification(recipient, filter, flags, true);
}

// It differs from the W form only in the record layout its recipient receives.
WINPORT_EXTERN_C WINPORT_API HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
  return register_notification(recipient, filter, flags, false);
}

WINPORT_EXTERN_C WINPORT_API BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  auto* r = static_cast<registration*>(handle);
  std::lock_guard<std::mutex> l(g_lock);
  if (!g_regs.erase(r)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete r;
  return TRUE;
}

namespace winport {
// Starts the watcher without a registration. It returns false when the folders cannot be watched.
bool watch_device_changes() {
  std::lock_guard<std::mutex> l(g_lock);
  return start_watch_locked();
}
}  // namespace winport

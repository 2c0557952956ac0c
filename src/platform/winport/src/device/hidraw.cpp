// Real HID devices: readable and writable hidraw nodes, listed through libudev.
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "device_internal.h"
#include "winport/environment.h"

namespace winport {

// Returns false, leaving the outputs unset, for a truncated item, a Pop without a matching Push,
// or a report too long for 16 bits.
bool hid_report_lengths(const uint8_t* desc, size_t n, uint16_t& input, uint16_t& output, uint16_t& feature,
                        bool& uses_ids) {
  // Sums Report Size x Report Count of every main item per report id and kind (global items only;
  // Push/Pop are honoured).
  struct globals {
    uint32_t size = 0, count = 0, id = 0;
  } g;
  std::vector<globals> stack;
  // Bits per report, counted in 64 bits: a report over the lengths' room refuses the descriptor.
  constexpr uint64_t kMostBits = uint64_t(0xFFFF - 1) * 8;
  // One map per kind (0 input, 1 output, 2 feature), keyed by report id, because each report id is
  // sized on its own.
  std::map<uint32_t, uint64_t> bits[3];
  auto add = [&](int kind) {
    uint64_t& b = bits[kind][g.id];
    const uint64_t more = uint64_t(g.size) * g.count;
    // Written as a subtraction so the test itself cannot overflow.
    if (more > kMostBits - b) return false;
    b += more;
    return true;
  };
  uses_ids = false;
  size_t i = 0;
  while (i < n) {
    uint8_t b = desc[i];
    if (b == 0xFE) {  // long item
      // A long item needs its size byte and its tag byte; the skip then covers those 3 bytes plus
      // the data.
      if (i + 2 >= n) return false;
      i += 3 + desc[i + 1];
      continue;
    }
    // The low two bits give the data size in bytes, where 3 stands for 4.
    size_t len = (b & 3) == 3 ? 4 : (b & 3);
    if (i + 1 + len > n) return false;
    uint32_t v = 0;
    // Item data is little-endian.
    for (size_t k = 0; k < len; ++k) v |= uint32_t(desc[i + 1 + k]) << (8 * k);
    uint8_t tag = b & 0xFC;
    // These are the HID short-item tags: Report Size, Report Count, Report ID, Push, Pop, and the
    // Input, Output and Feature main items. Every other item only moves the cursor.
    switch (tag) {
      case 0x74: g.size = v; break;
      case 0x94: g.count = v; break;
      case 0x84: g.id = v, uses_ids = true; break;
      case 0xA4: stack.push_back(g); break;
      case 0xB4:
        if (stack.empty()) return false;
        g = stack.back(), stack.pop_back();
        break;
      case 0x80: if (!add(0)) return false; break;
      case 0x90: if (!add(1)) return false; break;
      case 0xB0: if (!add(2)) return false; break;
      default: break;
    }
    i += 1 + len;
  }
  uint16_t* out[3] = {&input, &output, &feature};
  for (int k = 0; k < 3; ++k) {
    uint64_t mx = 0;
    for (auto& [id, b] : bits[k]) mx = std::max(mx, b);
    // Each kind takes its longest report id. For example, Report Size 8 with Report Count 64 on
    // one Input item gives 512 bits, which gives 64 + 1 = 65 bytes.
    uint64_t bytes = mx ? (mx + 7) / 8 + 1 : 0;  // report id byte included, as Windows counts
    *out[k] = static_cast<uint16_t>(bytes);
  }
  return true;
}

namespace {

bool read_descriptor(const std::string& syspath, std::vector<uint8_t>& out) {
  std::ifstream f(syspath + "/device/report_descriptor", std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return !out.empty();
}

// The attribute text is read as hex; a missing device or attribute gives 0.
uint16_t hex_attr(udev_device* d, const char* name) {
  const char* v = d ? udev_device_get_sysattr_value(d, name) : nullptr;
  return v ? static_cast<uint16_t>(std::strtoul(v, nullptr, 16)) : 0;
}

class hidraw_dev : public hid_device {
 public:
  ~hidraw_dev() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd_ = -1;
  bool ids_ = false;

  BOOL read(void* buf, DWORD size, DWORD* done) override {
    if (size < input_len) return fail(ERROR_INVALID_USER_BUFFER);
    auto* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, input_len);
    // Without report ids the device sends no id byte, so the data is read one byte in and byte 0
    // stays the zero written by the memset.
    uint8_t* dst = ids_ ? out : out + 1;  // Windows always puts the report id first
    ssize_t n;
    do n = ::read(fd_, dst, input_len - (ids_ ? 0 : 1));
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (done) *done = input_len;
    return TRUE;
  }
  BOOL write(const void* buf, DWORD size, DWORD* done) override {
    if (size < output_len) return fail(ERROR_INVALID_USER_BUFFER);
    ssize_t n;
    do n = ::write(fd_, buf, output_len);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (done) *done = output_len;
    return TRUE;
  }
  bool set_feature(const uint8_t* report, ULONG size) override {
    if (size < feature_len) return fail(ERROR_INVALID_PARAMETER);
    // The ioctl is sized by feature_len, not by size.
    return ::ioctl(fd_, HIDIOCSFEATURE(feature_len), report) >= 0 || fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  bool get_feature(uint8_t* report, ULONG size) override {
    if (size < feature_len) return fail(ERROR_INVALID_PARAMETER);
    return ::ioctl(fd_, HIDIOCGFEATURE(feature_len), report) >= 0 || fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  // Drains every queued report without blocking, then restores the original file flags.
  bool flush_queue() override {
    uint8_t tmp[4096];
    int fl = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    while (::read(fd_, tmp, sizeof tmp) > 0) {
    }
    ::fcntl(fd_, F_SETFL, fl);
    return true;
  }
  // The device counts as gone once the descriptor is closed or the device node has disappeared.
  bool alive() override { return ::fcntl(fd_, F_GETFD) >= 0 && ::access(node_.c_str(), F_OK) == 0; }
  std::string node_;

 private:
  static BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
  }
};

}  // namespace

bool hidraw_counts() {
  // Only the exact value "0" turns hidraw off; an unset variable or any other value keeps it on.
  const std::optional<std::string> off = env_get("WINPORT_HIDRAW");
  return !(off && *off == "0");
}

std::vector<hub_entry> hidraw_list() {
  std::vector<hub_entry> out;
  if (!hidraw_counts()) return out;
  udev* u = udev_new();
  if (!u) return out;
  udev_enumerate* en = udev_enumerate_new(u);
  udev_enumerate_add_match_subsystem(en, "hidraw");
  udev_enumerate_scan_devices(en);
  for (udev_list_entry* le = udev_enumerate_get_list_entry(en); le; le = udev_list_entry_get_next(le)) {
    udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(le));
    if (!d) continue;
    const char* node = udev_device_get_devnode(d);
    // Only hidraw nodes that have a USB device parent are listed, because vid, pid, version and
    // serial are read from that parent.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
    std::vector<uint8_t> desc;
    hub_entry e;
    bool ids = false;
    // Only devices this process may use are listed.
    if (node && usb && ::access(node, R_OK | W_OK) == 0 && read_descriptor(udev_device_get_syspath(d), desc) &&
        hid_report_lengths(desc.data(), desc.size(), e.input_len, e.output_len, e.feature_len, ids)) {
      e.id = udev_device_get_sysname(d);
      e.name = "~" + e.id;
      e.vid = hex_attr(usb, "idVendor");
      e.pid = hex_attr(usb, "idProduct");
      e.version = hex_attr(usb, "bcdDevice");
      const char* sn = udev_device_get_sysattr_value(usb, "serial");
      // Without a serial attribute, the USB device's sysfs name is used instead.
      e.serial = sn ? sn : udev_device_get_sysname(usb);
      // '#' and '\\' separate the parts of interface paths and instance ids, so they must not
      // appear inside the serial.
      for (char& c : e.serial)
        if (c == '#' || c == '\\' || c == '\n') c = '_';
      e.usb_path = usb_interface_path(e.vid, e.pid, e.serial);
      e.hid_path = hid_interface_path(e.vid, e.pid, e.id);
      // open_entry strips this "hidraw:" prefix to get the node to open.
      e.endpoint = std::string("hidraw:") + node;
      out.push_back(std::move(e));
    }
    udev_device_unref(d);
  }
  udev_enumerate_unref(en);
  udev_unref(u);
  return out;
}

std::shared_ptr<hid_device> hidraw_open(const std::string& node, DWORD access) {
  // The node is always opened read-write, whatever access was asked for; access is only stored.
  int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto d = std::make_shared<hidraw_dev>();
  // The descriptor is stored at once, so the destructor closes it on each early return below.
  d->fd_ = fd;
  d->node_ = node;
  d->access = access;
  hidraw_devinfo info{};
  int desc_size = 0;
  hidraw_report_descriptor rd{};
  if (::ioctl(fd, HIDIOCGRAWINFO, &info) < 0 || ::ioctl(fd, HIDIOCGRDESCSIZE, &desc_size) < 0) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return nullptr;
  }
  rd.size = static_cast<uint32_t>(desc_size);
  // The lengths are parsed again from the kernel's copy of the descriptor rather than taken from
  // the listing.
  if (::ioctl(fd, HIDIOCGRDESC, &rd) < 0 ||
      !hid_report_lengths(rd.value, rd.size, d->input_len, d->output_len, d->feature_len, d->ids_)) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return nullptr;
  }
  d->vid = static_cast<uint16_t>(info.vendor);
  d->pid = static_cast<uint16_t>(info.product);
  return d;
}

}  // namespace winport

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "device_internal.h"
#include "winport/fs.h"

namespace winport {

const GUID& usb_device_interface_guid() {
  static const GUID g = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
  return g;
}

const GUID& hid_interface_guid() {
  static const GUID g = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  return g;
}

std::string hub_dir() {
  std::string d = runtime_dir() + "/devhub";
  struct stat st;
  if (::stat(d.c_str(), &st) != 0) {
    make_dirs(d, 0777);
    ::chmod(d.c_str(), 01777);  // keys of every user are seen by every process, as on one machine
  }
  return d;
}

namespace {

std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// Serial texts become part of paths and entry names: keep them to a safe character set.
bool safe_text(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

std::string serialize(const hub_entry& e) {
  std::ostringstream o;
  o << "id=" << e.id << "\nvid=" << e.vid << "\npid=" << e.pid << "\nversion=" << e.version << "\nserial=" << e.serial
    << "\nusb_path=" << e.usb_path << "\nhid_path=" << e.hid_path << "\nusb_instance=" << e.usb_instance
    << "\nhid_instance=" << e.hid_instance << "\nfeature_len=" << e.feature_len << "\ninput_len=" << e.input_len
    << "\noutput_len=" << e.output_len << "\ndescription=" << e.description << "\nfriendly_name=" << e.friendly_name
    << "\ndriver_key=" << e.driver_key << "\nendpoint=" << e.endpoint << "\ngeneration=" << e.generation << "\n";
  return o.str();
}

bool parse(const std::string& text, hub_entry& e) {
  std::istringstream in(text);
  std::string line;
  int fields = 0;
  auto num = [](const std::string& v) { return std::strtoull(v.c_str(), nullptr, 10); };
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    ++fields;
    if (k == "id") e.id = v;
    else if (k == "vid") e.vid = static_cast<uint16_t>(num(v));
    else if (k == "pid") e.pid = static_cast<uint16_t>(num(v));
    else if (k == "version") e.version = static_cast<uint16_t>(num(v));
    else if (k == "serial") e.serial = v;
    else if (k == "usb_path") e.usb_path = v;
    else if (k == "hid_path") e.hid_path = v;
    else if (k == "usb_instance") e.usb_instance = v;
    else if (k == "hid_instance") e.hid_instance = v;
    else if (k == "feature_len") e.feature_len = static_cast<uint16_t>(num(v));
    else if (k == "input_len") e.input_len = static_cast<uint16_t>(num(v));
    else if (k == "output_len") e.output_len = static_cast<uint16_t>(num(v));
    else if (k == "description") e.description = v;
    else if (k == "friendly_name") e.friendly_name = v;
    else if (k == "driver_key") e.driver_key = v;
    else if (k == "endpoint") e.endpoint = v;
    else if (k == "generation") e.generation = num(v);
    else --fields;
  }
  return fields > 0 && !e.usb_path.empty();
}

bool has_newline(const hub_entry& e) {
  for (const std::string* s : {&e.id, &e.serial, &e.usb_path, &e.hid_path, &e.usb_instance, &e.hid_instance,
                               &e.description, &e.friendly_name, &e.driver_key, &e.endpoint})
    if (s->find('\n') != std::string::npos) return true;
  return false;
}

}  // namespace

std::string usb_interface_path(uint16_t vid, uint16_t pid, const std::string& serial) {
  return "\\\\?\\usb#vid_" + hex4(vid) + "&pid_" + hex4(pid) + "#" + serial + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

std::string hid_interface_path(uint16_t vid, uint16_t pid, const std::string& serial) {
  // Windows gives a HID interface an instance of 8 hex digits; it is derived from the serial so
  // that the path is the same at every insertion.
  uint32_t h = 2166136261u;
  for (unsigned char c : serial) h = (h ^ c) * 16777619u;
  char inst[16];
  std::snprintf(inst, sizeof inst, "%08x", h);
  return "\\\\?\\hid#vid_" + hex4(vid) + "&pid_" + hex4(pid) + "#" + inst + "&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

bool hub_publish(hub_entry& e) {
  if (!safe_text(e.id) || has_newline(e)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string dir = hub_dir();
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char seq[32];
  std::snprintf(seq, sizeof seq, "%020llu", static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + ts.tv_nsec);
  e.name = std::string(seq) + "-" + e.id + ".dev";
  std::string tmp = dir + "/.tmp-" + e.name, final_path = dir + "/" + e.name;
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << serialize(e);
    if (!f.good()) {
      ::unlink(tmp.c_str());
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
  }
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  return true;
}

bool hub_withdraw(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // No hub folder is made here: a key server that outlived its machine root leaves nothing behind.
  if (::unlink((runtime_dir() + "/devhub/" + name).c_str()) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}

std::vector<hub_entry> hub_list() {
  std::vector<hub_entry> out;
  std::string dir = hub_dir();
  struct dirent** names = nullptr;
  int n = ::scandir(dir.c_str(), &names, nullptr, alphasort);
  for (int i = 0; i < n; ++i) {
    std::string name = names[i]->d_name;
    std::free(names[i]);
    if (name.empty() || name[0] == '.' || name.size() < 5 || name.compare(name.size() - 4, 4, ".dev") != 0) continue;
    std::ifstream f(dir + "/" + name, std::ios::binary);
    if (!f) continue;  // withdrawn while listing
    std::stringstream ss;
    ss << f.rdbuf();
    hub_entry e;
    if (!parse(ss.str(), e)) continue;
    e.name = name;
    out.push_back(std::move(e));
  }
  std::free(names);
  auto real = hidraw_list();
  out.insert(out.end(), real.begin(), real.end());
  return out;
}

}  // namespace winport

// vkey: creates, inserts, removes and lists simulated keys under the machine root.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vkey/store.h"

namespace {

int usage_text() {
  std::fprintf(stderr,
               "usage: vkey create ID [--serial S] [--vid HEX] [--pid HEX] [--type N] [--probe HEX]\n"
               "       vkey insert ID [--pcsc [HOST:]PORT] | remove ID | delete ID | list\n"
               "       vkey fault ID add --ins HEX|any --action hang|sw|pend|data [--sw HEX] [--count N]\n"
               "       vkey fault ID clear\n");
  return vkey::usage;
}

bool num(const char* s, int base, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(s, &end, base);
  return s && *s && end && *end == 0 && errno == 0;
}

const char* state_of(const vkey::key_info& k) {
  if (!k.present) return "absent";
  return vkey::daemon_alive(k.daemon_pid) ? "present" : "stale";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_text();
  std::string cmd = argv[1];
  if (cmd == "list") {
    for (const auto& k : vkey::list_keys())
      std::printf("%s serial=%s vid=%04x pid=%04x type=%d state=%s generation=%llu\n", k.id.c_str(), k.serial.c_str(),
                  k.vid, k.pid, k.device_type, state_of(k), static_cast<unsigned long long>(k.insert_gen));
    return vkey::ok;
  }
  if (argc < 3) return usage_text();
  std::string id = argv[2];
  if (!vkey::valid_id(id)) return usage_text();
  int r;
  if (cmd == "create") {
    vkey::key_info k;
    k.id = id, k.serial = id;
    for (int i = 3; i < argc; i += 2) {
      if (i + 1 >= argc) return usage_text();
      std::string o = argv[i];
      unsigned long v = 0;
      if (o == "--serial" && vkey::valid_id(argv[i + 1]) && std::strlen(argv[i + 1]) <= 15) k.serial = argv[i + 1];
      else if (o == "--vid" && num(argv[i + 1], 16, v) && v <= 0xFFFF) k.vid = uint16_t(v);
      else if (o == "--pid" && num(argv[i + 1], 16, v) && v <= 0xFFFF) k.pid = uint16_t(v);
      else if (o == "--type" && num(argv[i + 1], 10, v) && v <= 0x7FFFFFFF) k.device_type = int32_t(v);
      else if (o == "--probe" && num(argv[i + 1], 16, v) && v <= 0xFFFFFFFFul) k.probe_value = uint32_t(v);
      else return usage_text();
    }
    r = vkey::create_key(k);
  } else if (cmd == "insert") {
    std::string pcsc;
    if (argc == 5 && std::string(argv[3]) == "--pcsc") pcsc = argv[4];
    else if (argc != 3) return usage_text();
    r = vkey::insert_key(id, pcsc);
  } else if (cmd == "remove") {
    r = vkey::remove_key(id);
  } else if (cmd == "delete") {
    r = vkey::delete_key(id);
  } else if (cmd == "fault" && argc >= 4 && std::string(argv[3]) == "clear") {
    vkey::store s;
    r = s.open(id);
    if (r == vkey::ok) r = s.clear_faults();
  } else if (cmd == "fault" && argc >= 4 && std::string(argv[3]) == "add") {
    int ins = -1, count = 1;
    vkey::fault f;
    for (int i = 4; i < argc; i += 2) {
      if (i + 1 >= argc) return usage_text();
      std::string o = argv[i], v = argv[i + 1];
      unsigned long n = 0;
      if (o == "--ins" && v == "any") ins = -1;
      else if (o == "--ins" && num(v.c_str(), 16, n) && n <= 0xFF) ins = int(n);
      else if (o == "--action" && v == "hang") f.action = vkey::fault::hang;
      else if (o == "--action" && v == "sw") f.action = vkey::fault::status;
      else if (o == "--action" && v == "pend") f.action = vkey::fault::pend;
      else if (o == "--action" && v == "data") f.action = vkey::fault::data;  // --sw gives the length
      else if (o == "--sw" && num(v.c_str(), 16, n) && n <= 0xFFFF) f.sw = uint16_t(n);
      else if (o == "--count" && v == "-1") count = -1;
      else if (o == "--count" && num(v.c_str(), 10, n) && n <= 1000000) count = int(n);
      else return usage_text();
    }
    if (f.action == vkey::fault::none) return usage_text();
    r = vkey::add_fault(id, ins, f, count);
  } else {
    return usage_text();
  }
  static const char* texts[] = {"", "usage", "no such key", "state conflict", "store failure"};
  if (r != vkey::ok) std::fprintf(stderr, "vkey %s %s: %s\n", cmd.c_str(), id.c_str(), texts[r]);
  return r;
}

// vkey: creates, inserts, removes, shows and scripts simulated keys under the machine root, and
// makes test CAs and the fixture set. PINs are read from standard input or a descriptor, never
// from the command line, and nothing secret is printed.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "vkey/certvalues.h"
#include "vkey/key.h"
#include "vkey/profile.h"
#include "vkey/store.h"
#include "vkey/testca.h"

namespace {

// Prints the full synopsis to standard error and returns the usage exit code, so any parser can
// report and quit in one step with `return usage_text();`.
int usage_text() {
  std::fprintf(stderr,
               "usage: vkey create ID [--serial S] [--vid HEX] [--pid HEX] [--type N] [--probe HEX]\n"
               "       vkey create PROFILE.json [--id ID] [--serial S]\n"
               "       vkey insert ID [--pcsc [HOST:]PORT] | remove ID | delete ID | show ID | list\n"
               "       vkey set-pin ID --user|--so [--retries N] [--remaining N] [--no-pin | --pin-fd N]\n"
               "       vkey label ID list | add TEXT KIND (--text T|--hex H|--file F) [--access N] | del TEXT KIND\n"
               "                      | get TEXT KIND\n"
               "       vkey file ID list | put TYPE FID (--text T|--hex H|--file F) [--size N] | get TYPE FID\n"
               "       vkey add-container ID --name N --alg rsa1024|rsa2048|sm2 [--labels SIG,ENC] [--scan]\n"
               "                      (--issue CA_PREFIX [--cn CN] | --sig-key F --sig-cert F --enc-key F --enc-cert F)\n"
               "       vkey fault ID add --ins HEX|any --action hang|sw|pend|data [--sw HEX] [--count N]\n"
               "       vkey fault ID add [--face api|dal|saf|any] --op NAME --action fail|delay|remove|output\n"
               "                      [--arg N] [--from N] [--only] [--count N]\n"
               "       vkey fault ID list | clear\n"
               "       vkey journal ID [--since N] [--clear] [--on | --off]\n"
               "       vkey ca init PREFIX --name CN --alg rsa2048|sm2\n"
               "       vkey ca issue CA_PREFIX --out PREFIX [--alg A] [--usage sig|enc] [--cn CN] [--c C] [--st S]\n"
               "                      [--l L] [--o O] [--ext11 V] [--ext13 V] [--not-before T] [--not-after T]\n"
               "                      [--key FILE] [--serial N]\n"
               "       vkey fixtures DIR\n");
  return vkey::usage;
}

// Accepts only a string that strtoll consumes whole and without a range error: in base 16 "1F"
// gives 31 and true, "1G" stops at 'G' and fails, and "" fails. strtoll still takes leading blanks
// and a sign, so "-1" parses, and callers check ranges themselves.
bool num(const std::string& s, int base, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s.c_str(), &end, base);
  return !s.empty() && end && *end == 0 && errno == 0;
}

// Options after the positional words: "--name value" pairs and bare "--flag"s.
struct options {
  // Keyed by option name: when an option is given twice, the later value replaces the earlier one.
  std::map<std::string, std::string> values;
  // Bare flags in the order given; repeats are kept, and has() only asks whether one is there.
  std::vector<std::string> flags;
  // Every word from `from` on must begin with "--". A name in `bare` takes no value; any other
  // takes the next word as is, even one that begins with "--". A valued option in last place fails
  // the parse. With bare {"--user"}, the words "--user --pin-fd 3" give flags [--user] and values
  // {--pin-fd: 3}.
  bool parse(int argc, char** argv, int from, const std::vector<std::string>& bare) {
    for (int i = from; i < argc; ++i) {
      std::string o = argv[i];
      if (o.rfind("--", 0) != 0) return false;
      if (std::find(bare.begin(), bare.end(), o) != bare.end()) {
        flags.push_back(o);
      } else {
        if (i + 1 >= argc) return false;
        values[o] = argv[++i];
      }
    }
    return true;
  }
  // True for a valued option and for a bare flag alike.
  bool has(const std::string& f) const {
    return values.count(f) || std::find(flags.begin(), flags.end(), f) != flags.end();
  }
  std::string get(const std::string& o, const std::string& def = "") const {
    auto it = values.find(o);
    return it == values.end() ? def : it->second;
  }
  // An absent option leaves `out` as the caller preset it and still succeeds, so the preset acts
  // as the default; an option that is present but does not parse fails.
  bool number(const std::string& o, long long& out, int base = 10) const {
    return !values.count(o) || num(values.at(o), base, out);
  }
};

// Reads the whole file as raw bytes; false only when it cannot be opened.
bool read_file(const std::string& path, vkey::bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// A value from --text, --hex or --file.
bool value_of(const options& o, vkey::bytes& out) {
  // When more than one source is given, --text wins, then --file, then --hex; with none of them
  // the value is missing and the caller reports usage.
  if (o.values.count("--text")) {
    std::string t = o.get("--text");
    out.assign(t.begin(), t.end());
    return true;
  }
  if (o.values.count("--file")) return read_file(o.get("--file"), out);
  if (o.values.count("--hex")) {
    std::string h = o.get("--hex");
    // Hex needs whole bytes: an odd length fails, and each pair is parsed on its own, so "0aFF"
    // gives {0x0A, 0xFF}.
    if (h.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
      long long v;
      if (!num(h.substr(i, 2), 16, v)) return false;
      out.push_back(uint8_t(v));
    }
    return true;
  }
  return false;
}

// Uppercase, two digits per byte, no separators: {0x0A, 0xFF} gives "0AFF".
std::string hex(const vkey::bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

// A PIN from a descriptor, up to the end or the first line break; wiped by the caller.
bool read_pin(int fd, std::string& pin) {
  // Reads one byte at a time so that nothing past the line break is taken from the descriptor.
  // Carriage returns are dropped, and more than 255 characters fail. End of input or a read error
  // simply ends the PIN, so an empty PIN comes back as success and the caller must reject it.
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    if (c != '\r') pin += c;
    if (pin.size() > 255) return false;
  }
  return true;
}

// Key codes of the library mapped to the tool's exit codes.
int exit_of(int code) {
  // Any library code not listed here, including unknown ones, ends as a general failure.
  switch (code) {
    case vkey::k_ok: return vkey::ok;
    case vkey::k_no_key: return vkey::no_such_key;
    case vkey::k_label_absent:
    case vkey::k_no_file:
    case vkey::k_file_exists:
    case vkey::k_write_only: return vkey::conflict;
    case vkey::k_bad_data:
    case vkey::k_pin_rule: return vkey::usage;
    default: return vkey::failure;
  }
}

bool is_cert_kind(int kind) {
  static const int kinds[] = {7, 8, 9, 17, 18, 47, 48};
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

// Only the first load decides the result; the later queries' return codes are ignored, so a part
// that cannot be read prints nothing or defaults. A label's subject is shown only when its access
// is not 2, its kind is one of the certificate kinds, and cert_item finds item 3 in its value.
int show(vkey::key& k) {
  vkey::key_info info;
  if (k.raw().load(info) != vkey::ok) return vkey::failure;
  std::printf("key %s serial=%s vid=%04x pid=%04x type=%d %s generation=%llu\n", info.id.c_str(), info.serial.c_str(),
              info.vid, info.pid, info.device_type, info.present ? "present" : "absent",
              static_cast<unsigned long long>(info.insert_gen));
  vkey::behaviour b;
  k.get_behaviour(b);
  std::printf("behaviour require_login=%d pin=%d..%d space=%u\n", b.require_login, b.pin_min, b.pin_max, b.total_space);
  for (int t : {vkey::pin_user, vkey::pin_so}) {
    vkey::pin_state ps;
    k.pin_info(t, ps);
    if (ps.set)
      std::printf("pin %s remaining=%d/%d%s\n", t == vkey::pin_user ? "user" : "so", ps.remaining, ps.max_retries,
                  ps.logged_in ? " logged-in" : "");
  }
  std::vector<vkey::label_record> labels;
  k.list_labels(labels);
  for (const auto& l : labels) {
    std::printf("label %u %s text=%s kind=%d access=%d length=%zu", l.number, l.state == 1 ? "live" : "deleted",
                l.text.c_str(), l.kind, l.access, l.value.size());
    std::string subject;
    if (l.access != 2 && is_cert_kind(l.kind) &&
        vkey::cert_item(l.value.data(), l.value.size(), 3, subject) == vkey::k_ok)
      std::printf(" subject=%s", subject.c_str());
    std::printf("\n");
  }
  std::vector<std::pair<std::pair<int, uint32_t>, uint32_t>> files;
  k.list_files(files);
  for (const auto& f : files) std::printf("file type=%d id=%u size=%u\n", f.first.first, f.first.second, f.second);
  std::vector<vkey::container_row> cs;
  k.list_containers(cs);
  for (const auto& c : cs)
    std::printf("container %s alg=%s sig=%s/%d,%d enc=%s/%d,%d%s\n", c.name.c_str(), c.alg.c_str(),
                c.sig_cert_text.c_str(), c.sig_cert_kind, c.sig_pair_kind, c.enc_cert_text.c_str(), c.enc_cert_kind,
                c.enc_pair_kind, c.scan ? " scan" : "");
  return vkey::ok;
}

// A first word that ends in ".json" and is longer than the suffix alone is a profile path; ".json"
// by itself is taken as an ID and fails valid_id only if that function says so.
int cmd_create(int argc, char** argv) {
  std::string first = argv[2];
  if (first.size() > 5 && first.compare(first.size() - 5, 5, ".json") == 0) {
    options o;
    if (!o.parse(argc, argv, 3, {})) return usage_text();
    vkey::profile p;
    std::string error;
    if (!vkey::load_profile(first, p, error)) {
      std::fprintf(stderr, "vkey create: %s\n", error.c_str());
      return vkey::usage;
    }
    std::string id = o.get("--id");
    // Without --id the profile's serial names the key; a profile with neither leaves nothing to
    // name it by.
    if (id.empty()) id = p.has_serial ? p.identity.serial : "";
    if (id.empty()) return usage_text();
    int r = vkey::create_from_profile(p, id, o.get("--serial"), error);
    if (r != vkey::ok) std::fprintf(stderr, "vkey create %s: %s\n", id.c_str(), error.c_str());
    return r;
  }
  std::string id = first;
  if (!vkey::valid_id(id)) return usage_text();
  vkey::key_info k;
  k.id = id, k.serial = id;
  options o;
  long long v;
  if (!o.parse(argc, argv, 3, {})) return usage_text();
  for (const auto& [name, value] : o.values) {
    // Each option is checked for name and range at once, so an unknown option or a bad value ends
    // in usage. The serial defaults to the ID, and a given one must be a valid ID of at most 15
    // characters.
    if (name == "--serial" && vkey::valid_id(value) && value.size() <= 15) k.serial = value;
    else if (name == "--vid" && num(value, 16, v) && v >= 0 && v <= 0xFFFF) k.vid = uint16_t(v);
    else if (name == "--pid" && num(value, 16, v) && v >= 0 && v <= 0xFFFF) k.pid = uint16_t(v);
    else if (name == "--type" && num(value, 10, v) && v >= 0 && v <= 0x7FFFFFFF) k.device_type = int32_t(v);
    else if (name == "--probe" && num(value, 16, v) && v >= 0 && v <= 0xFFFFFFFFll) k.probe_value = uint32_t(v);
    else return usage_text();
  }
  return vkey::create_key(k);
}

// Exactly one of --user and --so must be given. Retries default to the PIN's current maximum, or
// 10 when it is unset. A remaining of -1 stands for "not given", and the PIN descriptor defaults
// to 0, standard input.
int cmd_set_pin(vkey::key& k, const options& o) {
  bool user = o.has("--user"), so = o.has("--so");
  if (user == so) return usage_text();
  int type = user ? vkey::pin_user : vkey::pin_so;
  vkey::pin_state ps;
  k.pin_info(type, ps);
  long long retries = ps.set ? ps.max_retries : 10, remaining = -1, fd = 0;
  if (!o.number("--retries", retries) || !o.number("--remaining", remaining) || !o.number("--pin-fd", fd))
    return usage_text();
  if (!o.has("--no-pin")) {
    std::string pin;
    bool got = read_pin(int(fd), pin);
    // An empty or overlong PIN never reaches set_pin; it maps to k_bad_data, which exits as usage.
    int r = got && !pin.empty()
                ? k.set_pin(type, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), int(retries))
                : vkey::k_bad_data;
    // Wiped on every path before any return, since the string held the PIN.
    OPENSSL_cleanse(pin.data(), pin.size());
    if (r != vkey::k_ok) return exit_of(r);
  }
  // Counters change only when asked for: "--retries 5" alone sets (5, 5), and "--remaining 2"
  // alone sets the current or default retries with 2 left.
  if (remaining >= 0 || o.has("--retries")) {
    int r = k.set_pin_counters(type, int(retries), remaining >= 0 ? int(remaining) : int(retries));
    if (r != vkey::k_ok) return exit_of(r);
  }
  return vkey::ok;
}

// "list" takes no more words. The other subcommands need TEXT at argv[4] and a decimal KIND at
// argv[5], with options from argv[6]. Kind is parsed before the subcommand is known, so an unknown
// subcommand still ends in usage at the bottom.
int cmd_label(vkey::key& k, int argc, char** argv) {
  if (argc < 4) return usage_text();
  std::string sub = argv[3];
  if (sub == "list") {
    std::vector<vkey::label_record> labels;
    k.list_labels(labels);
    for (const auto& l : labels)
      std::printf("%u %s %s %d %d %zu\n", l.number, l.state == 1 ? "live" : "deleted", l.text.c_str(), l.kind, l.access,
                  l.value.size());
    return vkey::ok;
  }
  long long kind;
  if (argc < 6 || !num(argv[5], 10, kind)) return usage_text();
  std::string text = argv[4];
  options o;
  if (!o.parse(argc, argv, 6, {})) return usage_text();
  if (sub == "add") {
    vkey::bytes value;
    // Access 3 is used when --access is not given.
    long long access = 3;
    if (!value_of(o, value) || !o.number("--access", access)) return usage_text();
    return exit_of(k.write_label(text, int(kind), int(access), value));
  }
  if (sub == "del") return exit_of(k.delete_label(text, int(kind)));
  if (sub == "get") {
    vkey::bytes value;
    int r = k.read_label(text, int(kind), value);
    if (r == vkey::k_ok) std::printf("%s\n", hex(value).c_str());
    return exit_of(r);
  }
  return usage_text();
}

int cmd_file(vkey::key& k, int argc, char** argv) {
  if (argc < 4) return usage_text();
  std::string sub = argv[3];
  if (sub == "list") {
    std::vector<std::pair<std::pair<int, uint32_t>, uint32_t>> files;
    k.list_files(files);
    for (const auto& f : files) std::printf("%d %u %u\n", f.first.first, f.first.second, f.second);
    return vkey::ok;
  }
  long long type, id;
  // The file ID must fit in 16 bits, 0 to 0xFFFF; the type is only checked as a number.
  if (argc < 6 || !num(argv[4], 10, type) || !num(argv[5], 10, id) || id < 0 || id > 0xFFFF) return usage_text();
  options o;
  if (!o.parse(argc, argv, 6, {})) return usage_text();
  if (sub == "put") {
    vkey::bytes value;
    long long size = -1;
    if (!value_of(o, value) || !o.number("--size", size)) return usage_text();
    // --size pads with zero bytes and never truncates: "--hex 0102 --size 4" stores 01 02 00 00,
    // and a size below the value's length is usage.
    if (size >= 0) {
      if (size_t(size) < value.size()) return usage_text();
      value.resize(size_t(size), 0);
    }
    return exit_of(k.put_file(int(type), uint32_t(id), value));
  }
  if (sub == "get") {
    // The buffer is sized before the size lookup is checked; on failure it stays empty and the
    // read is skipped.
    uint32_t size = 0;
    int r = k.file_size(int(type), uint32_t(id), size);
    vkey::bytes data(size);
    if (r == vkey::k_ok) r = k.read_file(int(type), uint32_t(id), 0, size, data.data());
    if (r == vkey::k_ok) std::printf("%s\n", hex(data).c_str());
    return exit_of(r);
  }
  return usage_text();
}

// Both halves are always added. --labels must be "SIG,ENC", split at the first comma. With --issue
// both halves are issued by the same CA with the same CN, "Test User" by default; otherwise all
// four files are needed, and an absent option yields an empty path that fails to open, which exits
// as usage.
int cmd_add_container(vkey::key& k, const options& o) {
  vkey::profile_container c;
  c.name = o.get("--name"), c.alg = o.get("--alg"), c.scan = o.has("--scan");
  if (c.name.empty() || (c.alg != "rsa1024" && c.alg != "rsa2048" && c.alg != "sm2")) return usage_text();
  std::string labels = o.get("--labels");
  if (!labels.empty()) {
    auto comma = labels.find(',');
    if (comma == std::string::npos) return usage_text();
    c.sig_text = labels.substr(0, comma), c.enc_text = labels.substr(comma + 1);
  }
  for (auto* h : {&c.sig, &c.enc}) {
    h->present = true;
    if (o.has("--issue")) {
      h->issue = true, h->ca = o.get("--issue"), h->cn = o.get("--cn", "Test User");
      continue;
    }
    const char* kf = h == &c.sig ? "--sig-key" : "--enc-key";
    const char* cf = h == &c.sig ? "--sig-cert" : "--enc-cert";
    vkey::bytes kb;
    if (!read_file(o.get(kf), kb) || !read_file(o.get(cf), h->cert)) return usage_text();
    // The PEM is copied into the profile and the read buffer is wiped at once; the copies are
    // wiped after add_profile_container, whatever it returns.
    h->key_pem.assign(kb.begin(), kb.end());
    OPENSSL_cleanse(kb.data(), kb.size());
  }
  std::string error;
  int r = vkey::add_profile_container(k, c, error);
  OPENSSL_cleanse(c.sig.key_pem.data(), c.sig.key_pem.size());
  OPENSSL_cleanse(c.enc.key_pem.data(), c.enc.key_pem.size());
  if (r != vkey::k_ok) std::fprintf(stderr, "vkey add-container: %s\n", error.c_str());
  return exit_of(r);
}

int cmd_fault(vkey::key& k, int argc, char** argv) {
  if (argc < 4) return usage_text();
  std::string sub = argv[3];
  if (sub == "clear") {
    // Clears both kinds of fault, instruction faults and call faults; a failure in either reports
    // a store failure.
    return k.raw().clear_faults() == vkey::ok && k.raw().clear_call_faults() == vkey::ok ? vkey::ok : vkey::failure;
  }
  if (sub == "list") {
    // Indexed by the call fault's action, in the same order as the add list below plus "none"
    // first; list shows call faults only.
    static const char* acts[] = {"none", "fail", "delay", "remove", "output"};
    for (const auto& r : k.raw().call_faults())
      std::printf("%lld face=%s op=%s from=%d%s count=%d action=%s arg=%lld\n", static_cast<long long>(r.seq),
                  r.face.c_str(), r.op.empty() ? "*" : r.op.c_str(), r.from, r.only ? " only" : "", r.count,
                  acts[r.fault.action], static_cast<long long>(r.fault.arg));
    return vkey::ok;
  }
  if (sub != "add") return usage_text();
  options o;
  if (!o.parse(argc, argv, 4, {"--only"})) return usage_text();
  long long n = 0;
  // Either --face or --op selects a call rule. Otherwise the options describe an instruction
  // fault, and --only is read only by call rules.
  if (o.has("--face") || o.has("--op")) {
    vkey::call_rule r;
    r.face = o.get("--face", "api"), r.op = o.get("--op");
    static const std::map<std::string, vkey::call_fault::kind> acts = {{"fail", vkey::call_fault::fail},
                                                                      {"delay", vkey::call_fault::delay},
                                                                      {"remove", vkey::call_fault::remove},
                                                                      {"output", vkey::call_fault::output}};
    auto a = acts.find(o.get("--action"));
    long long from = 1, count = 1, arg = 0;
    // The face defaults to "api" and must be one of the four names. --from starts at 1 or later,
    // and --count must be -1 or more; both default to 1.
    if (a == acts.end() || (r.face != "api" && r.face != "dal" && r.face != "saf" && r.face != "any") ||
        !o.number("--from", from) || !o.number("--count", count) || !o.number("--arg", arg) || from < 1 ||
        count < -1)
      return usage_text();
    r.fault.action = a->second, r.fault.arg = arg, r.from = int(from), r.count = int(count), r.only = o.has("--only");
    return k.raw().add_call_fault(r);
  }
  // An instruction of -1 matches any instruction; "--ins any" or no --ins gives it.
  int ins = -1, count = 1;
  vkey::fault f;
  for (const auto& [opt, v] : o.values) {
    if (opt == "--ins" && v == "any") ins = -1;
    else if (opt == "--ins" && num(v, 16, n) && n >= 0 && n <= 0xFF) ins = int(n);
    else if (opt == "--action" && v == "hang") f.action = vkey::fault::hang;
    else if (opt == "--action" && v == "sw") f.action = vkey::fault::status;
    else if (opt == "--action" && v == "pend") f.action = vkey::fault::pend;
    else if (opt == "--action" && v == "data") f.action = vkey::fault::data;  // --sw gives the length
    else if (opt == "--sw" && num(v, 16, n) && n >= 0 && n <= 0xFFFF) f.sw = uint16_t(n);
    else if (opt == "--count" && num(v, 10, n) && n >= -1 && n <= 1000000) count = int(n);
    else return usage_text();
  }
  // An instruction fault needs an --action; --sw and --count alone describe nothing.
  if (f.action == vkey::fault::none) return usage_text();
  return k.raw().add_fault(ins, f, count);
}

int cmd_journal(vkey::key& k, const options& o) {
  long long since = 0;
  if (!o.number("--since", since)) return usage_text();
  // --since is checked before the mode is chosen, even when it is unused. --on or --off come
  // first: with both given the journal is turned on. --clear comes next, and only with none of
  // these is the journal printed from `since` on.
  if (o.has("--on") || o.has("--off")) return k.raw().set_journal(o.has("--on"));
  if (o.has("--clear")) return k.raw().clear_journal();
  for (const auto& e : k.raw().read_journal(since))
    std::printf("%lld %lld %d %s %s %s -> %d\n", static_cast<long long>(e.seq), static_cast<long long>(e.at_ms), e.pid,
                e.face.c_str(), e.op.c_str(), e.summary.c_str(), e.result);
  return vkey::ok;
}

// The subcommand is argv[2] and the prefix argv[3], with options from argv[4]; init defaults to
// rsa2048.
int cmd_ca(int argc, char** argv) {
  if (argc < 4) return usage_text();
  std::string sub = argv[2], prefix = argv[3];
  options o;
  if (!o.parse(argc, argv, 4, {})) return usage_text();
  if (sub == "init") return exit_of(vkey::ca_init(prefix, o.get("--name"), o.get("--alg", "rsa2048")));
  if (sub != "issue" || !o.has("--out")) return usage_text();
  vkey::leaf_spec s;
  // Any --usage other than "sig" makes an encryption certificate, and every field not given keeps
  // leaf_spec's default.
  s.alg = o.get("--alg", s.alg), s.signing = o.get("--usage", "sig") == "sig", s.cn = o.get("--cn", s.cn);
  s.c = o.get("--c", s.c), s.st = o.get("--st", s.st), s.l = o.get("--l", s.l), s.o = o.get("--o", s.o);
  s.ext11 = o.get("--ext11"), s.ext13 = o.get("--ext13");
  s.not_before = o.get("--not-before", s.not_before), s.not_after = o.get("--not-after", s.not_after);
  // The serial defaults to 0x1001 and must be at least 1.
  long long serial = 0x1001;
  if (!o.number("--serial", serial) || serial < 1) return usage_text();
  s.serial = uint64_t(serial);
  return exit_of(vkey::ca_issue(prefix, s, o.get("--out"), o.get("--key")));
}

}  // namespace

// list needs no ID; fixtures, ca and create parse their own words. insert, remove and delete act
// by ID alone, and every other command binds the key first and stops on a failed bind.
int main(int argc, char** argv) {
  if (argc < 2) return usage_text();
  std::string cmd = argv[1];
  if (cmd == "list") {
    for (const auto& k : vkey::list_keys()) {
      // A key marked present whose daemon is not alive is shown as stale, not present.
      const char* state = !k.present ? "absent" : vkey::daemon_alive(k.daemon_pid) ? "present" : "stale";
      std::printf("%s serial=%s vid=%04x pid=%04x type=%d state=%s generation=%llu\n", k.id.c_str(), k.serial.c_str(),
                  k.vid, k.pid, k.device_type, state, static_cast<unsigned long long>(k.insert_gen));
    }
    return vkey::ok;
  }
  if (argc < 3) return usage_text();
  if (cmd == "fixtures") return exit_of(vkey::make_fixtures(argv[2]));
  if (cmd == "ca") return cmd_ca(argc, argv);
  if (cmd == "create") return cmd_create(argc, argv);
  std::string id = argv[2];
  if (!vkey::valid_id(id)) return usage_text();
  int r;
  if (cmd == "insert") {
    std::string pcsc;
    // insert takes exactly "ID" or "ID --pcsc ADDRESS"; any other word count is usage.
    if (argc == 5 && std::string(argv[3]) == "--pcsc") pcsc = argv[4];
    else if (argc != 3) return usage_text();
    r = vkey::insert_key(id, pcsc);
  } else if (cmd == "remove") {
    r = vkey::remove_key(id);
  } else if (cmd == "delete") {
    r = vkey::delete_key(id);
  } else {
    vkey::key k;
    int b = k.bind(id, 0);
    if (b != vkey::k_ok) return exit_of(b);
    options o;
    if (cmd == "show") r = show(k);
    else if (cmd == "set-pin") r = o.parse(argc, argv, 3, {"--user", "--so", "--no-pin"}) ? cmd_set_pin(k, o) : usage_text();
    else if (cmd == "label") r = cmd_label(k, argc, argv);
    else if (cmd == "file") r = cmd_file(k, argc, argv);
    else if (cmd == "add-container") r = o.parse(argc, argv, 3, {"--scan"}) ? cmd_add_container(k, o) : usage_text();
    else if (cmd == "fault") r = cmd_fault(k, argc, argv);
    else if (cmd == "journal") r = o.parse(argc, argv, 3, {"--clear", "--on", "--off"}) ? cmd_journal(k, o) : usage_text();
    else return usage_text();
  }
  // Indexed by the nonzero exit code, 1 to 4; success prints nothing.
  static const char* texts[] = {"", "usage", "no such key", "state conflict", "store failure"};
  // A key whose store another user (root) keeps is there, but not this user's to put in or change.
  struct stat st;
  // The key's folder exists but belongs to another user, so this user may not be able to see the
  // key at all; that case gets its own explanation in place of the plain one.
  if (r == vkey::no_such_key && ::stat((vkey::keys_dir() + "/" + id).c_str(), &st) == 0 && st.st_uid != ::geteuid())
    std::fprintf(stderr, "vkey %s %s: the key's store is another user's (keys are put in and changed by root)\n",
                 cmd.c_str(), id.c_str());
  else if (r > 0 && r <= 4)
    std::fprintf(stderr, "vkey %s %s: %s\n", cmd.c_str(), id.c_str(), texts[r]);
  return r;
}

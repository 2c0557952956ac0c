// vkeyd: serves one inserted simulated key until removal: its HID reports (the socket "hid" of the
// key's hub folder) and, for processes that cannot open the key's store, its operations (the
// socket "key"), to root and the console session's user.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "key_server.h"
#include "vkey/store.h"
#include "vkey/vpcd.h"
#include "vkey/wire.h"
#include "winport/device.h"
#include "winport/fs.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

struct client {
  uid_t uid = 0;
  uint32_t access = 0;
  std::deque<vkey::report> queue;  // input reports for this connection (at most 32)
  bool reading = false;            // a READ waits for the next report
};

class server {
 public:
  server(vkey::key_info k, vkey::store& st, vkeyd::key_access& access, vkeyd::op_server& ops, vkeyd::hid_peers& peers)
      : key_(std::move(k)),
        store_(st),
        access_(access),
        ops_(ops),
        peers_(peers),
        engine_({key_.probe_value}, vkey::load_devprobe_keys(), vkey::load_ft_keys()) {
    card_.reset = [this] { engine_.reset(); };
    card_.apdu = [this](const vkey::bytes& a) { return engine_.process(a, store_.take_fault(a.size() > 1 ? a[1] : 0)); };
  }

  // The key also sits as the card in a vpcd reader ("HOST:PORT" or "PORT").
  bool attach_vpcd(const std::string& where) { return vpcd_.configure(where); }

  int listen_on(const std::string& path) {
    lfd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (lfd_ < 0 || path.size() >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    mode_t old = ::umask(0077);
    int r = ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::umask(old);
    if (r != 0 || ::listen(lfd_, 16) != 0) return -1;
    return 0;
  }

  // Serves until removal; `entry` is the hub entry, withdrawn here when a caller's call fault
  // removed the key.
  void run(const std::string& store_file, const std::string& entry) {
    while (!g_stop) {
      if (vpcd_.configured() && vpcd_.fd() < 0) vpcd_.connect();  // (re)connects to the reader
      std::vector<pollfd> fds{{lfd_, POLLIN, 0}, {ops_.fd(), POLLIN, 0}, {ops_.wake_fd(), POLLIN, 0}};
      const size_t fixed = fds.size();
      for (auto& [fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
      if (vpcd_.fd() >= 0) fds.push_back({vpcd_.fd(), POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), vpcd_.configured() && vpcd_.fd() < 0 ? 200 : 1000);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 && ::access(store_file.c_str(), F_OK) != 0) return;  // the machine root is gone
      if (fds[0].revents & POLLIN) accept_hid();
      if (fds[1].revents & POLLIN) ops_.accept_one();
      if ((fds[2].revents & POLLIN) && ops_.reap()) {
        winport::hub_withdraw(entry);
        return;
      }
      for (size_t i = fixed; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].fd == vpcd_.fd()) vpcd_.serve(card_);
        else if (clients_.count(fds[i].fd)) handle(fds[i].fd);
      }
    }
  }

 private:
  // A HID connection of a user who may reach the key, within the bounds per user and in total.
  void accept_hid() {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cr{};
    socklen_t len = sizeof cr;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0;
    size_t mine = 0;
    for (auto& [cfd, c] : clients_) mine += c.uid == cr.uid;
    if (!known || clients_.size() >= vkeyd::kHidTotal || mine >= vkeyd::kHidPerUser ||
        !peers_.admit(fd, cr.uid, access_)) {
      ::close(fd);
      return;
    }
    clients_[fd] = client{};
    clients_[fd].uid = cr.uid;
  }

  void answer(int fd, uint8_t op, const uint8_t* p, size_t n) {
    uint8_t m[3 + 256];
    m[0] = op, m[1] = uint8_t(n >> 8), m[2] = uint8_t(n);
    if (n) std::memcpy(m + 3, p, n);
    ::send(fd, m, 3 + n, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void status(int fd, uint8_t op, uint8_t s) { answer(fd, op, &s, 1); }

  void drop(int fd) {
    clients_.erase(fd);
    peers_.close(fd);
  }

  void handle(int fd) {
    uint8_t m[3 + 256];
    ssize_t r = ::recv(fd, m, sizeof m, MSG_DONTWAIT);
    if (r <= 0) {
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) drop(fd);
      return;
    }
    size_t len = size_t(m[1]) << 8 | m[2];
    if (r < 3 || len != size_t(r) - 3) return drop(fd);
    client& c = clients_[fd];
    // Asked again before every request: a user who left the console is served no more.
    if (!access_.allowed(c.uid)) return drop(fd);
    const uint8_t* p = m + 3;
    switch (m[0]) {
      case winport::hidwire::HELLO: {
        if (len == 4) c.access = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        uint16_t v[6] = {key_.vid, key_.pid, key_.version, key_.input_len, key_.output_len, key_.feature_len};
        uint8_t caps[winport::hidwire::kCapsSize];
        for (int i = 0; i < 6; ++i) caps[2 * i] = uint8_t(v[i] >> 8), caps[2 * i + 1] = uint8_t(v[i]);
        for (int i = 0; i < 8; ++i) caps[12 + i] = uint8_t(key_.insert_gen >> (56 - 8 * i));
        return answer(fd, m[0], caps, sizeof caps);
      }
      case winport::hidwire::SET_FEATURE:
        if (len != key_.feature_len || len != 65) return status(fd, m[0], 1);
        feature_out_.clear();
        if (auto rep = command(feature_in_, p)) feature_out_.assign(rep->begin(), rep->end());
        return status(fd, m[0], 0);
      case winport::hidwire::GET_FEATURE: {
        vkey::report out{};
        if (!feature_out_.empty()) out = feature_out_.front(), feature_out_.pop_front();
        return answer(fd, m[0], out.data(), key_.feature_len <= 65 ? key_.feature_len : 65);
      }
      case winport::hidwire::WRITE:
        if (len != key_.output_len || len != 65) return status(fd, m[0], 1);
        if (auto rep = command(interrupt_in_, p)) {
          for (auto& [cfd, cl] : clients_) {
            if (!(cl.access & 0x80000000u) && !(cl.access & 0x10000000u)) continue;
            for (auto& x : *rep) {
              if (cl.queue.size() >= 32) cl.queue.pop_front();
              cl.queue.push_back(x);
            }
          }
        }
        status(fd, m[0], 0);
        return serve_readers();
      case winport::hidwire::READ:
        c.reading = true;
        return serve_readers();
      case winport::hidwire::FLUSH:
        c.queue.clear();
        return status(fd, m[0], 0);
      default:
        return drop(fd);
    }
  }

  void serve_readers() {
    for (auto& [fd, c] : clients_) {
      if (!c.reading || c.queue.empty()) continue;
      c.reading = false;
      answer(fd, winport::hidwire::READ, c.queue.front().data(), 65);
      c.queue.pop_front();
    }
  }

  // Feeds one command report; a finished command gives the reply's reports (none while hanging).
  std::optional<std::vector<vkey::report>> command(vkey::command_assembler& as, const uint8_t* p) {
    vkey::report r;
    std::memcpy(r.data(), p, 65);
    switch (as.feed(r)) {
      case vkey::command_assembler::more: return std::nullopt;
      case vkey::command_assembler::bad: return vkey::split_reply(vkey::sw(0x6700));
      case vkey::command_assembler::done: break;
    }
    vkey::bytes apdu = as.message();
    as.reset();
    vkey::fault f = store_.take_fault(apdu.size() > 1 ? apdu[1] : 0);
    vkey::bytes reply = engine_.process(apdu, f);
    if (reply.empty()) return std::vector<vkey::report>{};
    return vkey::split_reply(reply);
  }

  vkey::key_info key_;
  vkey::store& store_;
  vkeyd::key_access& access_;
  vkeyd::op_server& ops_;
  vkeyd::hid_peers& peers_;
  vkey::engine engine_;
  int lfd_ = -1;
  std::map<int, client> clients_;
  vkey::command_assembler feature_in_, interrupt_in_;
  std::deque<vkey::report> feature_out_;
  vkey::vpcd_card card_;
  vkey::vpcd_link vpcd_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string id;
  int ready_fd = -1;
  std::string vpcd;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--key") id = argv[i + 1];
    else if (a == "--ready-fd") ready_fd = std::atoi(argv[i + 1]);
    else if (a == "--vpcd") vpcd = argv[i + 1];
  }
  struct sigaction sa{};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  vkey::store st;
  vkey::key_info k;
  if (st.open(id) != vkey::ok || st.load(k) != vkey::ok || !k.present) return 2;
  // Room for every connection it allows and the store each opens.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 1024) {
    nofile.rlim_cur = nofile.rlim_max < 1024 ? nofile.rlim_max : 1024;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // The sockets live in the key's own hub folder, which only the console's user may pass through.
  std::string dir = winport::hub_key_dir(id);
  if (dir.empty()) return 4;
  std::string sock = dir + "/hid", ops_sock = dir + "/" + vkey::wire::socket_name;
  vkeyd::key_access access(dir, {sock, ops_sock});
  vkeyd::op_server ops(id, access);
  vkeyd::hid_peers peers;
  server srv(k, st, access, ops, peers);
  if (srv.listen_on(sock) != 0 || !ops.listen_on(ops_sock)) return 4;
  if (!vpcd.empty() && !srv.attach_vpcd(vpcd)) return 1;
  // The key is the console user's from the start, and follows the console on a thread of its own.
  vkeyd::console_follow follow(id, access, ops, peers);

  winport::hub_entry e;
  e.id = id;
  e.vid = k.vid, e.pid = k.pid, e.version = k.version, e.serial = k.serial;
  e.usb_path = winport::usb_interface_path(k.vid, k.pid, k.serial);
  e.hid_path = winport::hid_interface_path(k.vid, k.pid, k.serial);
  char inst[64];
  std::snprintf(inst, sizeof inst, "VID_%04X&PID_%04X", k.vid, k.pid);
  e.usb_instance = std::string("USB\\") + inst + "\\" + k.serial;
  size_t a = e.hid_path.find('#', 8) + 1, b = e.hid_path.find('#', a);
  e.hid_instance = std::string("HID\\") + inst + "\\" + e.hid_path.substr(a, b - a);
  e.feature_len = k.feature_len, e.input_len = k.input_len, e.output_len = k.output_len;
  e.description = "USB Input Device";
  e.friendly_name = "VKEY USB Key";
  e.driver_key = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0000";
  e.endpoint = "sock:" + sock;
  e.generation = k.insert_gen;
  if (!winport::hub_publish(e)) return 4;
  if (st.set_daemon(k.insert_gen, static_cast<int>(::getpid()), e.name, e.endpoint) != vkey::ok) {
    winport::hub_withdraw(e.name);
    return 3;
  }
  if (ready_fd >= 0) {
    (void)!::write(ready_fd, "R", 1);
    ::close(ready_fd);
  }
  srv.run(vkey::keys_dir() + "/" + id + "/key.db", e.name);
  winport::hub_withdraw(e.name);  // no-op when remove already withdrew it
  ops.stop();
  ::unlink(sock.c_str());
  ::unlink(ops_sock.c_str());
  ::rmdir(dir.c_str());
  return 0;
}

// Container storage of the software provider: <root>/Users/<user>/Crypto/RSA/<container>/<spec>.pem,
// folders 0700 and files 0600.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "soft_csp.h"
#include "winport/fs.h"

namespace soft_csp {

namespace {

// Letters, digits, '_' and '-' pass through and every other byte becomes '%' plus two uppercase
// hex digits, so "a b" becomes "a%20b" and ".." becomes "%2E%2E", keeping each name one folder
// level.
std::string escape(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two characters follow it; otherwise it is copied as is.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string pair_path(const std::string& name, DWORD spec) {
  // Any spec other than AT_SIGNATURE maps to exchange.pem.
  return container_dir(name) + (spec == AT_SIGNATURE ? "/signature.pem" : "/exchange.pem");
}

}  // namespace

std::string containers_dir() { return winport::root() + "/Users/" + winport::user_name() + "/Crypto/RSA"; }

std::string container_dir(const std::string& name) { return containers_dir() + "/" + escape(name); }

bool container_exists(const std::string& name) {
  struct stat st;
  // A plain file with the container's name counts as absent.
  return ::stat(container_dir(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool container_create(const std::string& name) {
  if (!winport::make_dirs(containers_dir(), 0700)) return false;
  // mkdir fails when the folder already exists, so creating a duplicate container returns false.
  return ::mkdir(container_dir(name).c_str(), 0700) == 0;
}

bool container_delete(const std::string& name) {
  std::string dir = container_dir(name);
  ::unlink((dir + "/signature.pem").c_str());
  ::unlink((dir + "/exchange.pem").c_str());
  // Both key files are unlinked whether or not they exist; rmdir still fails if other files
  // remain.
  return ::rmdir(dir.c_str()) == 0;
}

std::vector<std::string> container_names() {
  std::vector<std::string> out;
  DIR* d = ::opendir(containers_dir().c_str());
  // A missing containers folder yields an empty list.
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(unescape(n));
  }
  ::closedir(d);
  return out;
}

EVP_PKEY* load_pair(const std::string& name, DWORD spec) {
  FILE* f = std::fopen(pair_path(name, spec).c_str(), "rb");
  if (!f) return nullptr;
  // Returns null for an unparsable file as well as a missing one; the caller frees the key.
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return key;
}

bool save_pair(const std::string& name, DWORD spec, EVP_PKEY* key) {
  std::string path = pair_path(name, spec), tmp = path + ".tmp";
  // The key goes to a side file first, created 0600 and never through a symlink, so the real file
  // is replaced only by the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    return false;
  }
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose runs even after a failed write, and a close error also fails the save.
  ok = std::fclose(f) == 0 && ok;
  // On any failure the side file is removed and the old key stays untouched.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace soft_csp

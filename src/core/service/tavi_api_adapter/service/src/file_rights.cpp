#include "file_rights.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <vector>

#include "velora/xlog.h"

namespace adapter_service {

Peer find_peer(SOCKET s) {
  Peer peer;
  uint32_t uid = 0;
  if (s == INVALID_SOCKET || winport_open_peer_uid(s, &uid) != 0) return peer;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return peer;
  peer.known = true;
  peer.uid = uid_t(uid);
  peer.gid = found->pw_gid;
  return peer;
}

void drop_supplementary_groups() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0) XLOG_ERROR("drop_supplementary_groups->setgroups errno=%d\n", errno);
}

namespace {

// setfsuid and setfsgid answer the previous id whether or not they succeed: an invalid id asks
// for the current one without changing it.
uid_t current_fsuid() { return uid_t(::setfsuid(uid_t(-1))); }
gid_t current_fsgid() { return gid_t(::setfsgid(gid_t(-1))); }

}  // namespace

FileIdentity::FileIdentity(uid_t uid, gid_t gid) : old_uid_(current_fsuid()), old_gid_(current_fsgid()) {
  ::setfsgid(gid);
  ::setfsuid(uid);
  ok_ = current_fsuid() == uid && current_fsgid() == gid;
}

FileIdentity::~FileIdentity() {
  ::setfsuid(old_uid_);
  ::setfsgid(old_gid_);
}

}  // namespace adapter_service

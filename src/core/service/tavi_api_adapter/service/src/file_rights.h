// Requests that name a file run with the file rights of the user who sent them: the peer of the
// loopback connection is found through the kernel's socket diagnostics, and the serving thread's
// file identity (fsuid and fsgid, per thread on Linux) becomes that user's for the call.
#pragma once
#include <sys/types.h>

#include "dispatch.h"
#include "winport/net.h"

namespace adapter_service {

// The owner of the other end of a loopback connection and the primary group of that user; unknown
// when either cannot be found or the other end has no open socket any more.
Peer find_peer(SOCKET s);

// Clears the supplementary groups of a process running as root, so a thread switched to a peer's
// file identity holds that user's ids and no group of the service. Call before any thread starts.
void drop_supplementary_groups();

// The calling thread's file identity switched to (uid, gid) for the holder's life; ok() tells
// whether both switches took. The previous identity comes back at destruction.
class FileIdentity {
 public:
  FileIdentity(uid_t uid, gid_t gid);
  ~FileIdentity();
  FileIdentity(const FileIdentity&) = delete;
  FileIdentity& operator=(const FileIdentity&) = delete;
  bool ok() const { return ok_; }

 private:
  uid_t old_uid_;
  gid_t old_gid_;
  bool ok_ = false;
};

}  // namespace adapter_service

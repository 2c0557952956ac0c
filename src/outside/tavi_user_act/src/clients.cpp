// The machine's client list as root's processes open it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "upload_link.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace ua_upload {

machine_clients::~machine_clients() {
  for (int fd : {list_, owners_})
    if (fd >= 0) ::close(fd);
}

int machine_clients::id_of(const std::string& entry, uint32_t uid, const ua_clients::room& r) {
  if (!clients_) {
    if (winport::make_dirs(acts_, 0700)) {
      list_ = winport::open_shared_file(acts_ + "/clients.txt", O_RDWR | O_APPEND | O_CREAT, 0644);
      owners_ = winport::open_shared_file(acts_ + "/clients.users", O_RDWR | O_APPEND | O_CREAT, 0644);
    }
    // Registrations take the list's lock for their read and append, so that an entry added to an
    // empty line is never run together with another's; each opening waits for it anew.
    const bool locked = list_ >= 0 && (::flock(list_, LOCK_EX | LOCK_NB) == 0 ||
                                       winport::lock_shared_file(list_, LOCK_EX, kListLockWaitMs));
    clients_.emplace(list_, owners_, locked);
  }
  if (list_ < 0) {
    errno = EIO;
    return -1;
  }
  return clients_->id_of(entry, uid, r);
}

}  // namespace ua_upload

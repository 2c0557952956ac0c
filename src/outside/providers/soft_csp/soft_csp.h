// The software provider: RSA key pairs kept per user under the machine root, one folder per
// container, shared by every provider name the image is registered under.
#pragma once
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "winport/crypt.h"

namespace soft_csp {

// Folder of the current user's containers.
std::string containers_dir();
// Folder of one container (the name escaped for the file system).
std::string container_dir(const std::string& name);
bool container_exists(const std::string& name);
bool container_create(const std::string& name);
bool container_delete(const std::string& name);
std::vector<std::string> container_names();
// The key pair of a container (spec 1 or 2): null when there is none. The caller frees it.
EVP_PKEY* load_pair(const std::string& name, DWORD spec);
bool save_pair(const std::string& name, DWORD spec, EVP_PKEY* key);

}  // namespace soft_csp

// Product folders and product information: where the suite and its neighbours live, the installed
// client's version, the product's CA configuration and a machine fingerprint.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velora/xbuffer.h"

struct soft_info {
  char version[16];
  char name[64];
  int type;
};

// The folder of a path id for an edition into `path` (MAX_PATH wide characters); 0 or -1.
int tavi_get_path_w(wchar_t* path, int edition, int id);
// The same in the narrow code page into 256 bytes; -1 (and an empty text) when it fails or does
// not convert within 256 bytes.
int tavi_get_path(char* path, int edition, int id);
bool tavi_get_path(std::string& out, const char* file, int id, int edition);
std::string tavi_get_path(const char* file, int id, int edition);
bool tavi_get_data_path_w(std::wstring& out);
std::wstring tavi_cat_path_w(const wchar_t* file, int id);

int tavi_get_soft_info(soft_info* out);
int tavi_get_client_info(soft_info* out);
int tavi_get_soft_version();
bool tavi_szca_monitor_installed();
int tavi_get_machine_id(const char* prefix, std::string& out);

// The client-information file's 3DES key (24 characters) and IV (8 characters) are the REG_SZ
// values "ClientInfoKey" and "ClientInfoIV" of HKLM\SOFTWARE\TAVI when set, else the built-in ones.

namespace tavi {
namespace product {
struct product_config {
  std::vector<std::shared_ptr<xbuffer>> root_cas;
  std::vector<std::shared_ptr<xbuffer>> cas;
};
// Throws velora::exception (category 34) when the file or a node is missing.
void parse_config(const char* path, product_config& out);
}  // namespace product
}  // namespace tavi

// The SAF configuration file ("reh_hwj_shzme.cli", written by the installer): an XML document
// with root "config" in {commonappdata}/TAVI/config, shared with the SKF library.
#pragma once
#include <string>
#include <vector>

#include "files.h"
#include "saf_internal.h"

namespace tavi_saf {

struct config {
  std::vector<std::string> device_libs;  // deviceLib1 .. deviceLibN (at most 128)
  std::vector<bytes> roots, cas;          // rootCA%d and CA%d that decode as certificates (16 each)
  std::string crl_file;                   // crlFileName (CP936), empty when absent
};

// Reads the document's text: each element's first child node, every white-space character
// removed; numbers are an optional sign and leading digits. False unless the document parses
// and its root element is "config".
bool parse_config(const char* text, size_t n, config& out);

// "{commonappdata}/TAVI/config".
std::string config_dir();

// True for a file name without a folder: not empty, no "/" or "\", and not "." or "..".
bool bare_name(const std::string& name);

// Reads and parses the named file of the configuration folder: SAR_OK or SAR_FileErr.
SAF_UINT load_config(const std::string& name, config& out);

}  // namespace tavi_saf

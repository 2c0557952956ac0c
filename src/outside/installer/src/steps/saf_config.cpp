// The SAF configuration "reh_hwj_shzme.cli" in {commonappdata}\TAVI\config: an XML document with
// root "config", read with TinyXML by the SKF library and with pugixml by the SAF library.
#include <openssl/evp.h>

#include "installer/installer.h"

namespace tavi {
namespace installer {

namespace {

std::string base64(const std::string& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string element(const std::string& name, const std::string& text) {
  return "  <" + name + ">" + text + "</" + name + ">\r\n";
}

// "<countName>n</countName>" and the entries "<entry1>" .. "<entryN>".
std::string numbered(const std::string& count_name, const std::string& entry, const std::vector<std::string>& texts) {
  std::string out = element(count_name, std::to_string(texts.size()));
  for (size_t i = 0; i < texts.size(); ++i) out += element(entry + std::to_string(i + 1), texts[i]);
  return out;
}

}  // namespace

std::string saf_config_text(const options& opt) {
  std::vector<std::string> roots, cas;
  for (const auto& der : opt.saf_root_cas) roots.push_back(base64(der));
  for (const auto& der : opt.saf_cas) cas.push_back(base64(der));
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<config>\r\n" +
         numbered("deviceLibNum", "deviceLib", opt.saf_device_libs) + numbered("rootCANum", "rootCA", roots) +
         numbered("CANum", "CA", cas) + element("crlFileName", opt.saf_crl_file_name) +
         element("tsp_endpoint", opt.saf_tsp_endpoint) + element("tsp_timeout", std::to_string(opt.saf_tsp_timeout)) +
         element("signature", opt.saf_signature) + "</config>\r\n";
}

bool install_saf_config(context& ctx) {
  return ctx.file(ctx.paths().data + "/config/reh_hwj_shzme.cli", saf_config_text(ctx.opt()), 0644);
}

}  // namespace installer
}  // namespace tavi

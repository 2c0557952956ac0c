// The certificate manager's installed page content in the product folder: the assist script that
// the application context reads at start-up and evaluates in the application pages' frame.
#include "installer/installer.h"

namespace tavi {
namespace installer {

namespace {

const char kAssistScript[] =
    "// Assist script of the certificate manager's application pages: evaluated in the first\n"
    "// child frame, where the bridge object \"mv\" is available.\n"
    "(function () {\n"
    "  if (typeof mv === \"undefined\" || !mv.NLog) return;\n"
    "  mv.NLog(\"assist.js loaded: \" + document.location.href);\n"
    "})();\n";

}  // namespace

bool install_certmgr_content(context& ctx) {
  const std::string content = ctx.paths().product + "/content";
  return ctx.folder(content, 0755) && ctx.folder(content + "/js", 0755) &&
         ctx.file(content + "/js/assist.js", kAssistScript, 0644);
}

}  // namespace installer
}  // namespace tavi

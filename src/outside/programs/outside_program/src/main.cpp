// outside_program: installed under the file names of the maker's programs that the suite starts,
// signals or ends; each name behaves as its row says.
#include "outside_program/program.h"

namespace {

const outside_program::row kRows[] = {
    {"quorra", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {"tavi_client_https_service", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {"tavi_svr_business", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    // The message client: shutter asks it to close with 1232 (wParam 0, lParam 4).
    {"TaviMessage", L"TaviMessage", L"QWidget", L"证书消息客户端", 1232, 0, 4, nullptr},
    // The certificate updater: the manager posts 1227 to its window after a reload by message.
    {"Renewer", nullptr, L"QWidget", L"TAVI证书更新", 0, 0, 0, nullptr},
    // Programs the manager starts from its page and tool bar, or only ends.
    {"Grexo", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {"Mender", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {"Probix", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

}  // namespace

int main(int argc, char** argv) {
  return outside_program::run(kRows, sizeof kRows / sizeof kRows[0], argc, argv);
}

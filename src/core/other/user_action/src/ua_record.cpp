// The four reports: each is one line appended to the record file, written by one engine.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "tavi_ua.h"
#include "ua_internal.h"
#include "velora/xbase64.h"

namespace tvua {
namespace {

struct report {
  const char* function;  // the exported function, in log lines
  bool tests_switch;     // the action's switch is tested first
  bool save_path;        // signature and key-data records may go to the LocalLow folder
};

// One record line in its printf format. The file is a Windows text file: the line ends in CR LF.
__attribute__((format(printf, 1, 2))) std::string record_line(const char* format, ...) {
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string line;
  if (n > 0) {
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&line[0], line.size(), format, again);
    line.resize(static_cast<size_t>(n));
  }
  va_end(again);
  if (!line.empty() && line.back() == '\n') line.insert(line.size() - 1, "\r");
  return line;
}

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Absent texts are written as "null"; the "or null" fields also write an empty text so.
const char* text_of(const char* s) { return s ? s : "null"; }
const char* text_or_null(const char* s) { return s && *s ? s : "null"; }

std::string base64_of(const unsigned char* bytes, unsigned length) {
  return bytes && length ? xbase64_encode(bytes, length) : std::string();
}

// The record's first field: its client's id, as the report's format prints it (signed or not), or
// the client's entry while its id is not known (root puts the id in its place as it stores it).
std::string client_field(const client& c, bool as_unsigned) {
  if (!c.entry.empty()) return c.entry;
  return as_unsigned ? std::to_string(static_cast<unsigned>(c.id)) : std::to_string(c.id);
}

// Switch test, client, record path, one append; signatures and asked-for key data then
// wake the poster. `line` builds the record from its client and the time text. Nothing here waits
// for root's servers.
int add_record(const report& r, int action, int client_id, bool wake,
               const std::function<std::string(const client& c, const char* time)>& line) {
  if (r.tests_switch && !switch_on(action)) return TVUA_SWITCHED_OFF;
  client id;
  if (resolve_client(client_id, id) != TVUA_OK) return TVUA_NO_CLIENT;
  std::string time = local_time_text();
  std::wstring path;
  bool protected_mode = false;
  if (r.save_path) {
    if (!action_save_path(path, protected_mode)) {
      UA_LOG("%s->GetActionSavePath\n", r.function);
      return TVUA_FAILED;
    }
  } else {
    std::wstring common;
    if (!common_folder(common)) {
      UA_LOG("%s->SHGetSpecialFolderPathW %d\n", r.function, static_cast<int>(GetLastError()));
      return TVUA_FAILED;
    }
    path = acts_file(common, L"actions_v2.txt");
  }
  const bool written = write_record(path, line(id, time.c_str()), r.function);
  if (wake) wake_poster(r.function, protected_mode);
  // A record file that does not open, or a line not written whole, fails the report.
  return written ? TVUA_OK : TVUA_FAILED;
}

}  // namespace
}  // namespace tvua

using namespace tvua;

TVUA_API int tvua_add_service_action(int client_id, int action, const char* text, int code, const char* note) {
  return add_record({"tvua_add_service_action", true, false}, action, client_id, false,
                    [&](const client& c, const char* time) {
                      return record_line("%s,%d,%s,%d,%s,%s\n", client_field(c, false).c_str(), action, time, code,
                                         text_of(note), text_of(text));
                    });
}

TVUA_API int tvua_add_run_downtool_action(int client_id, const char* text, unsigned first, int second, int code,
                                          const char* note) {
  return add_record({"tvua_add_run_downtool_action", false, false}, TVUA_ACTION_RUN_DOWNTOOL, client_id, false,
                    [&](const client& c, const char* time) {
                      return record_line("%s,%u,%s,%d,%s,%s,%u,%d\n", client_field(c, true).c_str(),
                                         TVUA_ACTION_RUN_DOWNTOOL, time, code, text_of(note), text_of(text), first,
                                         second);
                    });
}

TVUA_API int tvua_add_sign_action(int client_id, const char* function, const char* certificate, int kind, int algorithm,
                                  const unsigned char* hash, unsigned hash_length, const unsigned char* signature,
                                  unsigned signature_length, int code, const char* note) {
  std::string hash_text = base64_of(hash, hash_length), signature_text = base64_of(signature, signature_length);
  return add_record(
      {"tvua_add_sign_action", true, true}, TVUA_ACTION_SIGN, client_id, true, [&](const client& c, const char* time) {
        return record_line("%s,%u,%s,%d,%s,%s,%s,%d,%d,%s,%s\n", client_field(c, true).c_str(), TVUA_ACTION_SIGN, time,
                           code, text_of(note), text_of(function), text_or_null(certificate), kind, algorithm,
                           hash_text.c_str(), signature_text.c_str());
      });
}

TVUA_API int tvua_add_write_key_data(int client_id, int first, int second, const char* text, unsigned value1,
                                     unsigned value2, unsigned value3, int code, const char* note, int wake) {
  return add_record({"tvua_add_write_key_data", true, true}, TVUA_ACTION_WRITE_KEY_DATA, client_id, wake == 1,
                    [&](const client& c, const char* time) {
                      return record_line("%s,%u,%s,%d,%s,%d,%d,%s,%u,%u,%u\n", client_field(c, true).c_str(),
                                         TVUA_ACTION_WRITE_KEY_DATA, time, code, text_of(note), first, second,
                                         text_or_null(text), value1, value2, value3);
                    });
}

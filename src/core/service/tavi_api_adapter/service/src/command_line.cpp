#include "command_line.h"

#include <cwctype>

namespace adapter_service {

namespace {

struct VerbName {
  const wchar_t* word;
  Verb verb;
};

// The registration verbs, in the order each word is tried against them.
constexpr VerbName kRegistrationVerbs[] = {
    {L"UnregServer", Verb::kUnregServer},
    {L"RegServer", Verb::kRegServer},
    {L"UnregServerPerUser", Verb::kUnregServerPerUser},
    {L"RegServerPerUser", Verb::kRegServerPerUser},
};

constexpr wchar_t kServiceWord[] = L"service";

// The word at `p` (up to a blank or the end) equals `verb`, case ignored.
bool word_is(const wchar_t* p, const wchar_t* verb) {
  for (; *verb; ++p, ++verb)
    if (!*p || std::towlower(*p) != std::towlower(*verb)) return false;
  return !*p || std::iswspace(*p);
}

bool is_delimiter(wchar_t c) { return c == L'-' || c == L'/'; }

// The next token: the character after the next "-" or "/", or null.
const wchar_t* next_token(const wchar_t* p) {
  for (; p && *p; ++p)
    if (is_delimiter(*p)) return p + 1;
  return nullptr;
}

// The names after "service": printable runs between blanks, up to the next "-" or "/".
std::vector<wchar_t> dependency_list(const wchar_t* p) {
  std::vector<wchar_t> list;
  for (;;) {
    while (*p && std::iswspace(*p)) ++p;
    if (!*p || is_delimiter(*p)) break;
    const wchar_t* start = p;
    while (*p && std::iswgraph(*p) && !is_delimiter(*p)) ++p;
    if (p == start) {  // a character that is neither printable nor blank is skipped
      ++p;
      continue;
    }
    list.insert(list.end(), start, p);
    list.push_back(L'\0');
  }
  list.push_back(L'\0');
  return list;
}

}  // namespace

CommandLine parse_command_line(const std::wstring& line) {
  CommandLine out;
  const wchar_t* text = line.c_str();
  for (const wchar_t* t = next_token(text); t; t = next_token(t))
    for (const VerbName& v : kRegistrationVerbs)
      if (word_is(t, v.word)) {
        out.verb = v.verb;
        return out;
      }
  for (const wchar_t* t = next_token(text); t; t = next_token(t))
    if (word_is(t, kServiceWord)) {
      out.verb = Verb::kService;
      out.dependencies = dependency_list(t + (sizeof kServiceWord / sizeof kServiceWord[0] - 1));
      return out;
    }
  return out;
}

}  // namespace adapter_service

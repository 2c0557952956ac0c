// The service program's command line read into what it asks for, without acting on it: nothing is
// registered, installed or shown here.
#pragma once
#include <string>
#include <vector>

namespace adapter_service {

enum class Verb { kRun, kRegServer, kUnregServer, kRegServerPerUser, kUnregServerPerUser, kService };

struct CommandLine {
  Verb verb = Verb::kRun;
  // For kService: the dependency names, each ended by a zero, then one more zero (of any length;
  // the caller bounds it).
  std::vector<wchar_t> dependencies;
};

// A verb is a word after a "-" or "/" anywhere in the line, case ignored, ended by a blank or the
// end. The first registration verb wins; else "service", whose names are the words after it up to
// the next "-" or "/"; else the program runs.
CommandLine parse_command_line(const std::wstring& line);

}  // namespace adapter_service

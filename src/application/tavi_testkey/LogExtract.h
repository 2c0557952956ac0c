// The log button's copy of the suite's logs, and the updater check of the check button.
#pragma once
#include <string>

// True while a process named exactly "tavi_update.exe" runs (the first snapshot entry is skipped).
bool IsUpdaterRunning();

enum class ExtractResult { Copied, NoLogFolder, CopyFailed };

// Copies every "*.log" of the log folder (`log_folder`, with its separator) into `target`,
// creating it as needed and replacing files of the same name. The machine's logs keep their names;
// for a user other than root, whose own logs (and its copies of the machine's) lie in its own
// place, those go whole into the sub-folder "user-<user name>" of `target`, beside the machine's.
// CopyFailed when a log, or the folder, could not be read and copied whole.
ExtractResult ExtractLogs(const std::string& log_folder, const std::string& target);

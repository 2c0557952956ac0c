// The log button's copy of the suite's logs, and the updater check of the check button.
#pragma once
#include <string>

// True while a process named exactly "tavi_update.exe" runs (the first snapshot entry is skipped).
bool IsUpdaterRunning();

enum class ExtractResult { Copied, NoLogFolder, CopyFailed };

// Copies every "*.log" of the log folder (`log_folder`, with its separator) into `target`,
// creating it as needed and replacing files of the same name.
ExtractResult ExtractLogs(const std::string& log_folder, const std::string& target);

// The wrapper's failure log: one line per failure appended to "c:\tavi_openssl_api.log".
#pragma once

namespace tavi_oa {

// Writes "File <file>; Line <line> # <text><rv>:0x<RV>\n". Nothing is written when the file
// cannot be opened.
void log_rv(const char* file, int line, const char* text, int rv);
// The SM4 modes' form: prints "debugFile=<log path>\n" to standard output, then writes
// "File <file>; Line <line> # <text>\n".
void log_sm4(const char* file, int line, const char* text);

// Logs a failing operation and hands its code back.
#define TAVI_OA_FAIL(text, rv) (::tavi_oa::log_rv(__FILE__, __LINE__, text, rv), (rv))
#define TAVI_SM4_FAIL(text, rv) (::tavi_oa::log_sm4(__FILE__, __LINE__, text), (rv))

}  // namespace tavi_oa

// Error lines of the device and certificate service (its modules share one source name).
#pragma once
#include "velora/exception.h"
#include "velora/xlog.h"

// The source name every service line carries.
#define TAVISERVICE_FILE "TAVIService.cpp"

// An error line of the service with `format` and its arguments, on channel 0 with all outputs.
#define TAVISERVICE_ERROR(...) xlog_printf(XLOG_ATTR_ERROR, "", TAVISERVICE_FILE, __LINE__, "", __VA_ARGS__)

// A caught exception: its message on an error line of the service.
#define TAVISERVICE_LOG_EXCEPTION(e) TAVISERVICE_ERROR("%s\n", (e).message ? (e).message : "")

// nubit helpers as tavi_common compiles them in.
#pragma once
#define NUBIT_LOG_TEMPLATE "{commonappdata}/TAVI/log/tavi_common.log"
#include "nubit/basic.h"

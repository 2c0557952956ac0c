// The program's Qt resources (":/res/…", ":/sty/style", ":/ca2015/…") live in this static library:
// call once before the first window is built.
#pragma once

void InitCertMgrResources();

#include "Widget/Resources.h"

#include <QtGlobal>

void InitCertMgrResources() { Q_INIT_RESOURCE(TaviCertManager); }

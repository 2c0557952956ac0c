#include "Widget/Resources.h"

#include <QtGlobal>

void InitCertMgrResources() {
  Q_INIT_RESOURCE(TaviCertManager);
  Q_INIT_RESOURCE(ca2015);
}

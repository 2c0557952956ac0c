#include "WindowRegistry.h"

WindowRegistry* WindowRegistry::GetInstance() {
  // A function-local static: made once, under the runtime's own guard, and never freed.
  static WindowRegistry* instance = new WindowRegistry();
  return instance;
}

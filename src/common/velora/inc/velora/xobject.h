// Base of every object the library hands out through a factory.
#pragma once
#include <memory>

namespace velora {

class xobject : public std::enable_shared_from_this<xobject> {
 public:
  virtual ~xobject() = default;
};

// Factory convention: create the implementation and hand it out as a shared pointer to its interface.
template <class Interface, class Impl, class... Args>
std::shared_ptr<Interface> make_object(Args&&... args) {
  return std::shared_ptr<Interface>(std::make_shared<Impl>(std::forward<Args>(args)...));
}

}  // namespace velora

using velora::xobject;

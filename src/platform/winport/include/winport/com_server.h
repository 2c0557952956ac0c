// Building blocks of an in-process COM server: the module's lock count, objects that may be
// aggregated, the standard class factory, IDispatch over a compiled method table, and the
// self-registration keys.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <cwchar>

#include "winport/com.h"
#include "winport/registry.h"

// The handle of the module a piece of code is linked into (defined for every module by its start
// files); the C++ runtime runs what is registered with it when the module is unloaded.
extern "C" void* __dso_handle __attribute__((visibility("hidden")));

namespace winport {
namespace com {

// The lock count of one server module: live objects, class factories and LockServer(TRUE) calls.
// DllCanUnloadNow answers can_unload_now().
class server_module {
 public:
  void lock() noexcept { locks_.fetch_add(1); }
  void unlock() noexcept { locks_.fetch_sub(1); }
  LONG locks() const noexcept { return locks_.load(); }
  HRESULT can_unload_now() const noexcept { return locks_.load() == 0 ? S_OK : S_FALSE; }

 private:
  std::atomic<LONG> locks_{0};
};

// An object of class Impl. Impl derives from its interfaces, leaves IUnknown's three methods to this
// class, declares `static constexpr bool aggregatable`, and answers
//   void* find_interface(REFIID iid);   // the interface for iid (IUnknown aside), or nullptr
// When aggregated, the interfaces delegate IUnknown to the outer object, and the outer object holds
// the inner, non-delegating IUnknown (the object's identity in both cases).
template <class Impl>
class object final : public Impl {
 public:
  template <class... A>
  object(server_module& module, IUnknown* outer, A&&... args)
      : Impl(std::forward<A>(args)...), module_(module), outer_(outer) {
    inner_.self = this;
    module_.lock();
  }
  object(const object&) = delete;
  object& operator=(const object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return outer_ ? outer_->QueryInterface(iid, out) : inner_query(iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_ ? outer_->AddRef() : ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return outer_ ? outer_->Release() : inner_release(); }

  IUnknown* inner() noexcept { return &inner_; }

 private:
  struct inner_unknown final : IUnknown {
    object* self = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return self->inner_query(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++self->refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return self->inner_release(); }
  };

  ~object() { module_.unlock(); }

  HRESULT inner_query(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    void* p = IsEqualIID(iid, IID_IUnknown) ? static_cast<IUnknown*>(&inner_) : this->find_interface(iid);
    *out = p;
    if (!p) return E_NOINTERFACE;
    static_cast<IUnknown*>(p)->AddRef();
    return S_OK;
  }
  ULONG inner_release() {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  server_module& module_;
  IUnknown* outer_;
  inner_unknown inner_;
  std::atomic<ULONG> refs_{0};
};

// Makes an Impl and asks it for iid. An outer object is refused (CLASS_E_NOAGGREGATION) when Impl may
// not be aggregated or when anything but IID_IUnknown is asked for with it.
template <class Impl, class... A>
HRESULT create_instance(server_module& module, IUnknown* outer, REFIID iid, void** out, A&&... args) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer && (!Impl::aggregatable || !IsEqualIID(iid, IID_IUnknown))) return CLASS_E_NOAGGREGATION;
  auto* o = new (std::nothrow) object<Impl>(module, outer, std::forward<A>(args)...);
  if (!o) return E_OUTOFMEMORY;
  IUnknown* inner = o->inner();
  inner->AddRef();  // a failed query then frees the object
  HRESULT hr = inner->QueryInterface(iid, out);
  inner->Release();
  return hr;
}

// The standard class factory of Impl (made with its default constructor).
template <class Impl>
class class_factory final : public IClassFactory {
 public:
  explicit class_factory(server_module& module) : module_(module) { module_.lock(); }
  class_factory(const class_factory&) = delete;
  class_factory& operator=(const class_factory&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    return create_instance<Impl>(module_, outer, iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      module_.lock();
    else
      module_.unlock();
    return S_OK;
  }

 private:
  ~class_factory() { module_.unlock(); }
  server_module& module_;
  std::atomic<ULONG> refs_{0};
};

// One creatable class of a module, for get_class_object.
struct class_entry {
  const CLSID* clsid;
  HRESULT (*make_factory)(server_module& module, REFIID iid, void** out);
};

template <class Impl>
HRESULT make_factory(server_module& module, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* f = new (std::nothrow) class_factory<Impl>(module);
  if (!f) return E_OUTOFMEMORY;
  f->AddRef();
  HRESULT hr = f->QueryInterface(iid, out);
  f->Release();
  return hr;
}

// DllGetClassObject over a module's classes; CLASS_E_CLASSNOTAVAILABLE for a class it does not have.
template <size_t N>
HRESULT get_class_object(server_module& module, const class_entry (&classes)[N], REFCLSID clsid, REFIID iid,
                         void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (const class_entry& c : classes)
    if (IsEqualCLSID(*c.clsid, clsid)) return c.make_factory(module, iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

// ---- IDispatch over a compiled method table ----

// One late-bound member: its name (found without regard to case), DISPID, the invoke flag it answers
// (DISPATCH_METHOD or DISPATCH_PROPERTYGET), the VARTYPEs of its in-parameters in declaration order
// (VT_VARIANT: handed over as the caller gave it), the VARTYPE of its result (VT_EMPTY: none, VT_VARIANT:
// the method fills it), the vtable call, and the names of its parameters for type information
// (blank-separated, the result parameter's last; null when not known).
struct dispatch_member {
  const wchar_t* name;
  DISPID id;
  WORD kind;
  const VARTYPE* params;
  UINT param_count;
  VARTYPE result;
  HRESULT (*call)(IDispatch* self, VARIANT* args, VARIANT* result);
  const wchar_t* param_names = nullptr;
};

// GetIDsOfNames: the first name gives the member's DISPID; parameter names are not known
// (DISPID_UNKNOWN, DISP_E_UNKNOWNNAME). riid must be IID_NULL.
WINPORT_API HRESULT dispatch_ids_of_names(const dispatch_member* members, size_t count, REFIID riid, LPOLESTR* names,
                                          UINT name_count, DISPID* ids);
// Invoke: the arguments arrive last first; each is read through a reference and converted to its
// parameter's type (VariantChangeType; a failure gives its error and *arg_error = its index in
// rgvarg). Named arguments give DISP_E_NONAMEDARGS, another count DISP_E_BADPARAMCOUNT, a member that
// does not answer `flags` DISP_E_MEMBERNOTFOUND. A failing call (or a _com_error it throws) gives
// DISP_E_EXCEPTION with its HRESULT in exception->scode.
WINPORT_API HRESULT dispatch_invoke(const dispatch_member* members, size_t count, IDispatch* self, DISPID id,
                                    REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO* exception, UINT* arg_error);

namespace detail {
// Parameter types, their VARTYPE and the VARIANT field that holds them. An in-parameter is read
// from the field, a result parameter (a pointer to one of these types) points into it.
// VARIANT_BOOL and SHORT are one C++ type: 16-bit parameters travel as VT_BOOL.
template <class T>
struct param;
template <>
struct param<BSTR> {
  static constexpr VARTYPE vt = VT_BSTR;
  static BSTR& field(VARIANT& v) { return v.bstrVal; }
};
template <>
struct param<LONG> {
  static constexpr VARTYPE vt = VT_I4;
  static LONG& field(VARIANT& v) { return v.lVal; }
};
template <>
struct param<ULONG> {
  static constexpr VARTYPE vt = VT_UI4;
  static ULONG& field(VARIANT& v) { return v.ulVal; }
};
template <>
struct param<VARIANT_BOOL> {
  static constexpr VARTYPE vt = VT_BOOL;
  static VARIANT_BOOL& field(VARIANT& v) { return v.boolVal; }
};
template <>
struct param<VARIANT> {
  static constexpr VARTYPE vt = VT_VARIANT;  // the whole VARIANT as the caller gave it
  static VARIANT& field(VARIANT& v) { return v; }
};

template <class F>
struct method_of;
template <class C, class... A>
struct method_of<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
  using cls = C;
  using args = std::tuple<A...>;
  static constexpr size_t arity = sizeof...(A);
};

template <class Tuple, bool = (std::tuple_size<Tuple>::value > 0)>
struct last_is_pointer : std::false_type {};
template <class Tuple>
struct last_is_pointer<Tuple, true>
    : std::is_pointer<std::tuple_element_t<std::tuple_size<Tuple>::value - 1, Tuple>> {};

template <auto M>
struct dispatch_thunk {
  using info = method_of<decltype(M)>;
  using cls = typename info::cls;
  static_assert(std::is_base_of<IDispatch, cls>::value, "dispatch members belong to an IDispatch interface");
  template <size_t I>
  using arg = std::tuple_element_t<I, typename info::args>;
  static constexpr bool has_result = last_is_pointer<typename info::args>::value;
  static constexpr size_t in_count = has_result ? info::arity - 1 : info::arity;

  template <size_t... I>
  static constexpr std::array<VARTYPE, in_count> types(std::index_sequence<I...>) {
    return {{param<arg<I>>::vt...}};
  }
  static constexpr std::array<VARTYPE, in_count> params = types(std::make_index_sequence<in_count>());

  static constexpr VARTYPE result_type() {
    if constexpr (has_result)
      return param<std::remove_pointer_t<arg<info::arity - 1>>>::vt;
    else
      return VT_EMPTY;
  }

  template <size_t... I>
  static HRESULT invoke(IDispatch* self, VARIANT* args, VARIANT* result, std::index_sequence<I...>) {
    cls* obj = static_cast<cls*>(self);
    if constexpr (has_result)
      return (obj->*M)(param<arg<I>>::field(args[I])...,
                       &param<std::remove_pointer_t<arg<info::arity - 1>>>::field(*result));
    else
      return (obj->*M)(param<arg<I>>::field(args[I])...);
  }
  static HRESULT call(IDispatch* self, VARIANT* args, VARIANT* result) {
    return invoke(self, args, result, std::make_index_sequence<in_count>());
  }

  static dispatch_member member(const wchar_t* name, DISPID id, WORD kind, const wchar_t* param_names) {
    return {name, id, kind, params.data(), static_cast<UINT>(in_count), result_type(), &call, param_names};
  }
};
}  // namespace detail

// Table rows: method<&IFoo::Bar>(L"Bar", 1). In-parameters may be BSTR, LONG, ULONG, VARIANT_BOOL or
// VARIANT; a last pointer parameter (BSTR*, LONG*, ULONG*, VARIANT_BOOL*, VARIANT*) is the result.
// `param_names`: the parameters' names for type information, blank-separated, the result's last.
template <auto M>
dispatch_member method(const wchar_t* name, DISPID id, const wchar_t* param_names = nullptr) {
  return detail::dispatch_thunk<M>::member(name, id, DISPATCH_METHOD, param_names);
}
template <auto M>
dispatch_member property_get(const wchar_t* name, DISPID id, const wchar_t* param_names = nullptr) {
  return detail::dispatch_thunk<M>::member(name, id, DISPATCH_PROPERTYGET, param_names);
}

struct type_library;
namespace detail {
// `module`: the module that holds `library` (its __dso_handle), whose unloading ends what was
// built from it.
WINPORT_API HRESULT type_info_in(const type_library& library, const void* module, REFIID iid, ITypeInfo** info);
WINPORT_API HRESULT type_library_in(const type_library& library, const void* module, ITypeLib** out);
}  // namespace detail

// The type information of interface `iid` of `library` (a new reference); TYPE_E_ELEMENTNOTFOUND
// when the library does not describe it. Called from the module that holds `library`.
inline HRESULT type_info_of(const type_library& library, REFIID iid, ITypeInfo** info) {
  return detail::type_info_in(library, &__dso_handle, iid, info);
}
// The library as an ITypeLib (a new reference), built once per library while its module stays
// loaded: unloading the module drops it, and a later load builds it anew. What was handed out
// stays readable, but its members can no longer be invoked (E_UNEXPECTED).
inline HRESULT type_library_of(const type_library& library, ITypeLib** out) {
  return detail::type_library_in(library, &__dso_handle, out);
}

// IDispatch of interface I (derived from IDispatch) answered from a member table. With a type
// library that describes I, GetTypeInfoCount gives 1 and GetTypeInfo(0) its type information;
// without one there is none (0).
template <class I>
class dispatch_impl : public I {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = library_ ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (!library_ || index != 0) return DISP_E_BADINDEX;
    return type_info_of(*library_, *iid_, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return dispatch_ids_of_names(members_, count_, riid, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* arg_error) override {
    return dispatch_invoke(members_, count_, static_cast<I*>(this), id, riid, flags, params, result, exception,
                           arg_error);
  }

 protected:
  template <size_t N>
  explicit dispatch_impl(const dispatch_member (&members)[N], const type_library* library = nullptr,
                         const IID* iid = nullptr)
      : members_(members), count_(N), library_(iid ? library : nullptr), iid_(iid) {}

 private:
  const dispatch_member* members_;
  size_t count_;
  const type_library* library_;
  const IID* iid_;
};

// ---- self-registration ----

enum : unsigned {
  reg_no_remove = 1,     // unregistering keeps the key (and removes only the value listed)
  reg_force_remove = 2,  // registering deletes the key whole before writing it
};

// One line of a registration script: a key below the root, optionally one REG_SZ value (value_name
// null: the default value) whose text may hold "%MODULE%" for the module's full path.
struct registry_entry {
  const wchar_t* key;
  const wchar_t* value_name;
  const wchar_t* value;  // null: the key alone
  unsigned flags;
};

// Writes the entries in order (a reg_force_remove key is deleted whole first). Stops at the first
// failure with HRESULT_FROM_WIN32 of the registry's error.
WINPORT_API HRESULT register_entries(HKEY root, const registry_entry* entries, size_t count,
                                     const std::wstring& module_path);
// Removes what register_entries wrote, last entry first: each key whole, a reg_no_remove key only its
// listed value. Keys already gone are no failure.
WINPORT_API HRESULT unregister_entries(HKEY root, const registry_entry* entries, size_t count);

// A type library as HKCR keeps it (TypeLib\{libid}\<major>.<minor> and Interface\{iid} of each
// automation interface, marshalled by the automation marshaler), and what its type information
// tells: each dual interface with its members, and the creatable classes.
struct type_library {
  const GUID* libid;
  WORD major;
  WORD minor;
  LCID lcid;
  const wchar_t* help;  // the version key's default value
  struct automation_interface {
    const IID* iid;
    const wchar_t* name;
    const wchar_t* help = nullptr;
    const dispatch_member* members = nullptr;
    size_t member_count = 0;
  };
  const automation_interface* interfaces;
  size_t interface_count;
  const wchar_t* name = nullptr;  // the library's own name
  struct creatable_class {
    const CLSID* clsid;
    const wchar_t* name;
    const wchar_t* help;
    size_t default_interface;  // index into interfaces
  };
  const creatable_class* classes = nullptr;
  size_t class_count = 0;
};
WINPORT_API HRESULT register_type_library(HKEY root, const type_library& library, const std::wstring& module_path);
WINPORT_API HRESULT unregister_type_library(HKEY root, const type_library& library);

// The root self-registration writes to: HKEY_CLASSES_ROOT, or the user's classes
// (HKEY_CURRENT_USER\Software\Classes, made when missing) for a per-user registration.
class WINPORT_API registration_root {
 public:
  explicit registration_root(bool per_user);
  ~registration_root();
  registration_root(const registration_root&) = delete;
  registration_root& operator=(const registration_root&) = delete;
  // Null when the user's classes key cannot be opened (error() tells why).
  HKEY key() const noexcept { return key_; }
  HRESULT error() const noexcept { return error_; }

 private:
  HKEY key_ = nullptr;
  bool owned_ = false;
  HRESULT error_ = S_OK;
};

// The full path of the module that holds `address` (a server passes one of its own functions).
WINPORT_API std::wstring module_path_of(const void* address);

// A module's self-registration: its script and type library, written with the path of the module
// that holds `anchor` (any address of the module). The bodies of DllRegisterServer,
// DllUnregisterServer and DllInstall.
struct self_registration {
  const registry_entry* entries;
  size_t count;
  const type_library* library;
  const void* anchor;

  HRESULT register_server(HKEY root) const {
    const std::wstring path = module_path_of(anchor);
    HRESULT hr = register_entries(root, entries, count, path);
    if (SUCCEEDED(hr)) hr = register_type_library(root, *library, path);
    return hr;
  }
  HRESULT unregister_server(HKEY root) const {
    HRESULT hr = unregister_entries(root, entries, count);
    HRESULT lib = unregister_type_library(root, *library);
    return FAILED(hr) ? hr : lib;
  }
  // The command line "user" (any case) registers in the user's classes; a registration that fails
  // is undone.
  HRESULT install(BOOL install, LPCWSTR command) const {
    registration_root root(command && ::wcscasecmp(command, L"user") == 0);
    if (!root.key()) return root.error();
    if (!install) return unregister_server(root.key());
    HRESULT hr = register_server(root.key());
    if (FAILED(hr)) unregister_server(root.key());
    return hr;
  }
};

}  // namespace com
}  // namespace winport

// The standard exports of an in-process server: DllGetClassObject over `classes`, DllCanUnloadNow by
// `module`'s lock count, DllRegisterServer, DllUnregisterServer and DllInstall by `registration` (a
// self_registration), and DllGetTypeLib, the module's type library (what LoadRegTypeLib loads).
#define WINPORT_COM_SERVER_EXPORTS(module, classes, registration)                                              \
  extern "C" WINPORT_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {                  \
    return winport::com::get_class_object(module, classes, clsid, iid, out);                                   \
  }                                                                                                            \
  extern "C" WINPORT_API HRESULT DllCanUnloadNow() { return module.can_unload_now(); }                         \
  extern "C" WINPORT_API HRESULT DllRegisterServer() { return registration.register_server(HKEY_CLASSES_ROOT); } \
  extern "C" WINPORT_API HRESULT DllUnregisterServer() {                                                       \
    return registration.unregister_server(HKEY_CLASSES_ROOT);                                                  \
  }                                                                                                            \
  extern "C" WINPORT_API HRESULT DllInstall(BOOL install, LPCWSTR command) {                                   \
    return registration.install(install, command);                                                             \
  }                                                                                                            \
  extern "C" WINPORT_API HRESULT DllGetTypeLib(ITypeLib** out) {                                               \
    return winport::com::type_library_of(*registration.library, out);                                          \
  }


// Type information built from a server's type library description: ITypeLib over the library, and
// ITypeInfo of each dual interface (its members from the dispatch table, with parameter names and
// types) and of each creatable class. Built once per library while its module stays loaded; every
// text and description is copied: only Invoke reaches into the server module, through its dispatch
// table, and no longer once the module is unloaded.
#include <cxxabi.h>

#include <atomic>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../registry/store.h"
#include "winport/com_server.h"
#include "winport/module.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace winport {
namespace com {
namespace {

// Builds ITypeLib and ITypeInfo objects from a type_library description held in memory, so clients
// can read types without a type library file. library_object makes one type_info_object per
// interface, then one per class, and the indexes in infos_ double as HREFTYPEs. Interface objects
// turn each dispatch_member into a FUNCDESC whose parameter descriptions live in member_info.
// built() maps each description to its library_object, created on first use and detached by
// forget_library as the description's module ends. After that, ITypeInfo::Invoke refuses calls.
// LoadRegTypeLib finds the registered module for a library version and asks its DllGetTypeLib.
BSTR bstr_of(const std::wstring& text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// An empty text gives a null BSTR rather than an allocated empty one; a null out is ignored.
void put_bstr(BSTR* out, const std::wstring& text) {
  if (out) *out = text.empty() ? nullptr : bstr_of(text);
}

// Names compare after reg::fold_name; a null a never matches.
bool same_name(const wchar_t* a, const std::wstring& b) { return a && reg::fold_name(a) == reg::fold_name(b); }

class library_object;

// One member with the descriptions its FUNCDESC points into.
struct member_info {
  std::wstring name;
  std::vector<std::wstring> param_names;  // every parameter, the result's last
  const dispatch_member* source;           // for Invoke; valid while the library is not detached
  // Element descriptions of desc's parameters. desc.lprgelemdescParam points into this vector, so
  // it must not grow once add_members has set that pointer.
  std::vector<ELEMDESC> params;
  std::vector<std::unique_ptr<TYPEDESC>> pointed;  // what VT_PTR parameters point at
  // Handed out as is by GetFuncDesc; its pointers stay valid only while this member_info does not
  // move.
  FUNCDESC desc{};
};

class type_info_object final : public ITypeInfo {
 public:
  // The TYPEATTR is filled here and served by GetTypeAttr without a copy. cFuncs, cbSizeVft and
  // cImplTypes are set later by add_members or set_default_interface.
  type_info_object(library_object* lib, UINT index, TYPEKIND kind, const GUID& guid, std::wstring name,
                   std::wstring help, WORD flags)
      : lib_(lib), index_(index), name_(std::move(name)), help_(std::move(help)) {
    attr_.guid = guid;
    attr_.lcid = 0;
    attr_.memidConstructor = MEMBERID_NIL;
    attr_.memidDestructor = MEMBERID_NIL;
    attr_.typekind = kind;
    attr_.wTypeFlags = flags;
    attr_.cbAlignment = 8;
  }

  // The members of a dual interface, in table order.
  void add_members(const dispatch_member* members, size_t count) {
    // Sized once before filling, so no member_info moves after its desc points into its own
    // vectors.
    members_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const dispatch_member& m = members[i];
      member_info& info = members_[i];
      info.name = m.name;
      info.source = &m;
      if (m.param_names) {
        // param_names is a whitespace-separated list, one word per parameter, so "path mode" gives
        // two names.
        std::wistringstream words(m.param_names);
        for (std::wstring w; words >> w;) info.param_names.push_back(w);
      }
      // Every declared parameter is an input; the result, when present, becomes a last out/retval
      // pointer parameter whose pointed-to type is kept in pointed.
      for (UINT p = 0; p < m.param_count; ++p) info.params.push_back(element(m.params[p], PARAMFLAG_FIN));
      if (m.result != VT_EMPTY) {
        auto pointed = std::make_unique<TYPEDESC>();
        pointed->vt = m.result;
        ELEMDESC out = element(VT_PTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
        out.tdesc.lptdesc = pointed.get();
        info.pointed.push_back(std::move(pointed));
        info.params.push_back(out);
      }
      FUNCDESC& d = info.desc;
      d.memid = m.id;
      d.lprgelemdescParam = info.params.empty() ? nullptr : info.params.data();
      d.funckind = FUNC_DISPATCH;
      // Any kind other than a pure property get is described as a method.
      d.invkind = m.kind == DISPATCH_PROPERTYGET ? INVOKE_PROPERTYGET : INVOKE_FUNC;
      d.callconv = CC_STDCALL;
      d.cParams = static_cast<SHORT>(info.params.size());
      // On 64-bit, member 0 sits at offset 56 and member 2 at 72.
      d.oVft = static_cast<SHORT>((7 + i) * sizeof(void*));  // after IUnknown's 3 and IDispatch's 4
      d.elemdescFunc = element(VT_HRESULT, PARAMFLAG_NONE);
    }
    attr_.cFuncs = static_cast<WORD>(count);
    // Three members give a table of 10 slots, 80 bytes on 64-bit.
    attr_.cbSizeVft = static_cast<WORD>((7 + count) * sizeof(void*));
  }
  // A class's one implemented interface (the default one).
  void set_default_interface(HREFTYPE ref) {
    // ref is an index into the library's type infos; it is set only for classes whose default
    // interface index is in range.
    implemented_ = ref;
    attr_.cImplTypes = 1;
  }

  const std::wstring& name() const { return name_; }
  const std::vector<member_info>& members() const { return members_; }
  const GUID& guid() const { return attr_.guid; }
  TYPEKIND kind() const { return attr_.typekind; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITypeInfo)) {
      *out = static_cast<ITypeInfo*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Kept for the process: references are not counted.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) override {
    if (!attr) return E_INVALIDARG;
    *attr = &attr_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeComp(void** comp) override {
    if (comp) *comp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** desc) override {
    if (!desc) return E_INVALIDARG;
    *desc = nullptr;
    if (index >= members_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *desc = &members_[index].desc;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, void** desc) override {
    if (desc) *desc = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) override {
    // names[0] gets the member name, then parameter names in order, including the result's if one
    // is listed, up to max entries; *count tells how many BSTRs the caller must free.
    if (!names || !count) return E_INVALIDARG;
    *count = 0;
    const member_info* m = find(id);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    if (max == 0) return S_OK;
    names[(*count)++] = bstr_of(m->name);
    for (const auto& p : m->param_names) {
      if (*count >= max) break;
      names[(*count)++] = bstr_of(p);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
    if (!ref) return E_INVALIDARG;
    if (attr_.cImplTypes == 0 || index != 0) return TYPE_E_ELEMENTNOTFOUND;
    *ref = implemented_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) override {
    if (!flags) return E_INVALIDARG;
    if (attr_.cImplTypes == 0 || index != 0) return TYPE_E_ELEMENTNOTFOUND;
    *flags = IMPLTYPEFLAG_FDEFAULT;
    return S_OK;
  }
  // The member's id for names[0]; each further name is one of its parameters (its index).
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    for (UINT k = 0; k < count; ++k) ids[k] = MEMBERID_NIL;
    const member_info* m = nullptr;
    // There is no break, so when two members fold to the same name the last one in table order is
    // chosen.
    for (const auto& candidate : members_)
      if (same_name(names[0], candidate.name)) m = &candidate;
    if (!m) return DISP_E_UNKNOWNNAME;
    ids[0] = m->desc.memid;
    HRESULT hr = S_OK;
    for (UINT k = 1; k < count; ++k) {
      for (size_t p = 0; p < m->param_names.size(); ++p)
        if (same_name(names[k], m->param_names[p])) ids[k] = static_cast<MEMBERID>(p);
      if (ids[k] == MEMBERID_NIL) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  // Calls the member on `instance`, an object of this interface.
  HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* arg_error) override {
    if (!instance) return E_INVALIDARG;
    // After the module is unloaded its dispatch table is gone, so calls fail with E_UNEXPECTED
    // instead of reaching it.
    if (detached()) return E_UNEXPECTED;
    const member_info* m = find(id);
    if (!m) return DISP_E_MEMBERNOTFOUND;
    // The table is narrowed to the one member found, so dispatch_invoke applies its usual flag,
    // argument and conversion checks to it; instance is treated as the IDispatch of this
    // interface.
    return dispatch_invoke(m->source, 1, static_cast<IDispatch*>(instance), id, IID_NULL, flags, params, result,
                           exception, arg_error);
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* context,
                                             BSTR* help_file) override {
    if (context) *context = 0;
    if (help_file) *help_file = nullptr;
    // MEMBERID_NIL asks about the type itself; members report a name but no documentation string.
    if (id == MEMBERID_NIL) {
      put_bstr(name, name_);
      put_bstr(doc, help_);
      return S_OK;
    }
    const member_info* m = find(id);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    put_bstr(name, m->name);
    if (doc) *doc = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override;
  bool detached() const;
  HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID* address) override {
    if (address) *address = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, PVOID* object) override {
    if (object) *object = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR* mops) override {
    if (mops) *mops = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR*) override {}
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC*) override {}
  void STDMETHODCALLTYPE ReleaseVarDesc(void*) override {}

 private:
  // Builds an element description with only a type and parameter flags; every other field stays
  // zero.
  static ELEMDESC element(VARTYPE vt, USHORT flags) {
    ELEMDESC e{};
    e.tdesc.vt = vt;
    e.paramdesc.wParamFlags = flags;
    return e;
  }
  // Linear search by member id; the first match wins.
  const member_info* find(MEMBERID id) const {
    for (const auto& m : members_)
      if (m.desc.memid == id) return &m;
    return nullptr;
  }

  // The library that created this object; GetRefTypeInfo, GetContainingTypeLib and detached() go
  // through it.
  library_object* lib_;
  // This object's position in the library, reported by GetContainingTypeLib.
  UINT index_;
  std::wstring name_, help_;
  TYPEATTR attr_{};
  std::vector<member_info> members_;
  // Meaningful only while attr_.cImplTypes is 1.
  HREFTYPE implemented_ = 0;
};

class library_object final : public ITypeLib {
 public:
  // Interfaces are added first and classes after, so a class's default_interface, which counts
  // interfaces only, is also the HREFTYPE of that interface's info.
  explicit library_object(const type_library& lib) : name_(lib.name ? lib.name : L""), help_(lib.help ? lib.help : L"") {
    attr_.guid = *lib.libid;
    attr_.lcid = lib.lcid;
    attr_.syskind = SYS_WIN64;
    attr_.wMajorVerNum = lib.major;
    attr_.wMinorVerNum = lib.minor;
    for (size_t i = 0; i < lib.interface_count; ++i) {
      const auto& itf = lib.interfaces[i];
      auto info = std::make_unique<type_info_object>(
          this, UINT(infos_.size()), TKIND_DISPATCH, *itf.iid, itf.name, itf.help ? itf.help : L"",
          TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
      // A null members table gives an interface with no functions, whatever member_count says.
      info->add_members(itf.members, itf.members ? itf.member_count : 0);
      infos_.push_back(std::move(info));
    }
    for (size_t i = 0; i < lib.class_count; ++i) {
      const auto& c = lib.classes[i];
      auto info = std::make_unique<type_info_object>(this, UINT(infos_.size()), TKIND_COCLASS, *c.clsid, c.name,
                                                     c.help ? c.help : L"", TYPEFLAG_FCANCREATE);
      // An out-of-range default interface leaves the class with no implemented type.
      if (c.default_interface < lib.interface_count) info->set_default_interface(HREFTYPE(c.default_interface));
      infos_.push_back(std::move(info));
    }
  }

  // Returns null for an index past the end; HREFTYPEs are these same indexes.
  type_info_object* at(size_t index) { return index < infos_.size() ? infos_[index].get() : nullptr; }
  // The module that held the library is gone: its dispatch tables are no longer reached.
  void detach() { detached_ = true; }
  bool detached() const { return detached_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITypeLib)) {
      *out = static_cast<ITypeLib*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Not counted: the object is never freed, so references need no tracking.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return static_cast<UINT>(infos_.size()); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = at(index);
    return *info ? S_OK : TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (!kind) return E_INVALIDARG;
    type_info_object* info = at(index);
    if (!info) return TYPE_E_ELEMENTNOTFOUND;
    *kind = info->kind();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    // There is no break, so if two types share a GUID the last one in infos_ is returned.
    for (auto& i : infos_)
      if (IsEqualGUID(i->guid(), guid)) *info = i.get();
    return *info ? S_OK : TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) override {
    if (!attr) return E_INVALIDARG;
    *attr = &attr_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeComp(void** comp) override {
    if (comp) *comp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context,
                                             BSTR* help_file) override {
    // -1 asks about the library itself; any other index gives that type's own name and
    // documentation.
    if (index == -1) {
      if (context) *context = 0;
      if (help_file) *help_file = nullptr;
      put_bstr(name, name_);
      put_bstr(doc, help_);
      return S_OK;
    }
    type_info_object* info = index < 0 ? nullptr : at(size_t(index));
    if (!info) return TYPE_E_ELEMENTNOTFOUND;
    return info->GetDocumentation(MEMBERID_NIL, name, doc, context, help_file);
  }
  HRESULT STDMETHODCALLTYPE IsName(LPOLESTR name, ULONG, BOOL* found) override {
    if (!name || !found) return E_INVALIDARG;
    // Calls FindName with room for one hit, so any type or member whose folded name matches sets
    // found.
    USHORT n = 1;
    ITypeInfo* info = nullptr;
    MEMBERID id = MEMBERID_NIL;
    FindName(name, 0, &info, &id, &n);
    *found = n > 0;
    return S_OK;
  }
  // Types by name (id MEMBERID_NIL) and members by name, up to *found of them.
  HRESULT STDMETHODCALLTYPE FindName(LPOLESTR name, ULONG, ITypeInfo** infos, MEMBERID* ids, USHORT* found) override {
    if (!name || !infos || !ids || !found) return E_INVALIDARG;
    // *found carries the capacity in and the number written out. Types are checked in infos_
    // order, each type's own name before its members.
    const USHORT max = *found;
    USHORT n = 0;
    for (auto& info : infos_) {
      if (n < max && same_name(name, info->name())) {
        infos[n] = info.get();
        ids[n++] = MEMBERID_NIL;
      }
      for (const auto& m : info->members())
        if (n < max && same_name(name, m.name)) {
          infos[n] = info.get();
          ids[n++] = m.desc.memid;
        }
    }
    *found = n;
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR*) override {}

 private:
  std::wstring name_, help_;
  TLIBATTR attr_{};
  std::vector<std::unique_ptr<type_info_object>> infos_;
  // Atomic because Invoke may read it on one thread while forget_library sets it on another.
  std::atomic<bool> detached_{false};
};

bool type_info_object::detached() const { return lib_->detached(); }

// HREFTYPEs are indexes into the library's infos_, so a class's default interface resolves to that
// interface's ITypeInfo.
HRESULT type_info_object::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = lib_->at(ref);
  return *info ? S_OK : TYPE_E_ELEMENTNOTFOUND;
}

HRESULT type_info_object::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
  if (lib) *lib = lib_;
  if (index) *index = index_;
  return S_OK;
}

// One object per library description, from its first use until its module is unloaded. The
// objects are never freed: what was handed out stays valid.
struct built_libraries {
  // Guards by_description for both library_for and forget_library.
  std::mutex lock;
  std::map<const type_library*, library_object*> by_description;
};
built_libraries& built() {
  static auto* b = new built_libraries;
  return *b;
}

// Run as the module of `description` is unloaded (and at exit).
void forget_library(void* description) {
  auto& b = built();
  std::lock_guard<std::mutex> hold(b.lock);
  auto it = b.by_description.find(static_cast<const type_library*>(description));
  if (it == b.by_description.end()) return;
  // The object stays allocated for pointers already handed out; erasing the entry means a
  // description later found at the same address builds a new object.
  it->second->detach();
  b.by_description.erase(it);
}

library_object* library_for(const type_library& lib, const void* module) {
  auto& b = built();
  std::lock_guard<std::mutex> hold(b.lock);
  // operator[] inserts a null entry on first use, which is filled below or erased on failure.
  library_object*& obj = b.by_description[&lib];
  if (!obj) {
    auto made = std::make_unique<library_object>(lib);
    // Registered with the module's own handle, it runs as that module's static objects end.
    if (abi::__cxa_atexit(&forget_library, const_cast<type_library*>(&lib), const_cast<void*>(module)) != 0) {
      // The handler could not be recorded, so the empty map entry is removed, the failure is
      // reported as out of memory, and made frees the half-built object.
      b.by_description.erase(&lib);
      throw std::bad_alloc();
    }
    // The map takes the object only now, after its unload handler is in place.
    obj = made.release();
  }
  return obj;
}

}  // namespace

namespace detail {

// A description without a libid gives TYPE_E_ELEMENTNOTFOUND; Release on the returned ITypeLib
// does nothing.
HRESULT type_library_in(const type_library& library, const void* module, ITypeLib** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!library.libid) return TYPE_E_ELEMENTNOTFOUND;
  try {
    *out = library_for(library, module);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT type_info_in(const type_library& library, const void* module, REFIID iid, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  ITypeLib* lib = nullptr;
  HRESULT hr = type_library_in(library, module, &lib);
  // The GUID is searched among all type infos, so a class GUID returns the class's info as well.
  return FAILED(hr) ? hr : lib->GetTypeInfoOfGuid(iid, info);
}

}  // namespace detail

}  // namespace com
}  // namespace winport

namespace {

// The registered module of a library version: the locale asked for, locale 0, then any.
std::wstring registered_module(REFGUID libid, WORD major, WORD minor, LCID lcid) {
  wchar_t id[40];
  StringFromGUID2(libid, id, 40);
  std::wstring base = L"TypeLib\\" + std::wstring(id) + L"\\" + std::to_wstring(major) + L"." + std::to_wstring(minor);
  HKEY version = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &version) != ERROR_SUCCESS) return {};
  std::vector<std::wstring> locales;
  wchar_t hex[16];
  // The requested locale is written as uppercase hex, 0x409 as 409, the same form
  // register_type_library writes.
  std::swprintf(hex, 16, L"%X", lcid);
  locales.push_back(hex);
  locales.push_back(L"0");
  // Next comes every subkey whose name is all hex digits, in enumeration order; the requested
  // locale and 0 may appear again and are simply retried.
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD n = 256;
    if (RegEnumKeyExW(version, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (std::wcsspn(name, L"0123456789abcdefABCDEF") == std::wcslen(name)) locales.push_back(name);
  }
  std::wstring module;
  for (const auto& locale : locales) {
    std::wstring sub = locale + L"\\win64";
    HKEY key = nullptr;
    if (RegOpenKeyExW(version, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    wchar_t path[4096] = {};
    // One character is held back, so the zeroed buffer always ends in a terminator.
    DWORD type = 0, size = sizeof path - sizeof(wchar_t);
    LONG rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    // Only a non-empty REG_SZ counts; anything else sends the search on to the next locale.
    if (rc == ERROR_SUCCESS && type == REG_SZ && path[0]) {
      module = path;
      break;
    }
  }
  RegCloseKey(version);
  return module;
}

}  // namespace

extern "C" HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib) {
  if (!lib) return E_INVALIDARG;
  *lib = nullptr;
  const std::wstring module = registered_module(libid, major, minor, lcid);
  if (module.empty()) return TYPE_E_LIBNOTREGISTERED;
  // The registered path is resolved through find_library before loading, as for class servers.
  std::string file = winport::find_library(winport::wide_to_utf8(module), nullptr);
  HMODULE m = file.empty() ? nullptr : LoadLibraryW(winport::utf8_to_wide(file).c_str());
  if (!m) return TYPE_E_CANTLOADLIBRARY;
  // The module stays loaded: its library is kept for the process.
  using get_fn = HRESULT (*)(ITypeLib**);
  auto get = reinterpret_cast<get_fn>(reinterpret_cast<void*>(GetProcAddress(m, "DllGetTypeLib")));
  // A module with no DllGetTypeLib, or one that fails or returns no library, gives
  // TYPE_E_CANTLOADLIBRARY.
  if (!get || FAILED(get(lib)) || !*lib) {
    *lib = nullptr;
    return TYPE_E_CANTLOADLIBRARY;
  }
  TLIBATTR* attr = nullptr;
  (*lib)->GetLibAttr(&attr);
  // The library must carry the libid asked for; its version is not compared.
  if (!attr || !IsEqualGUID(attr->guid, libid)) {
    *lib = nullptr;
    return TYPE_E_CANTLOADLIBRARY;
  }
  return S_OK;
}

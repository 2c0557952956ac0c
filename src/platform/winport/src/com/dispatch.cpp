// The IDispatch engine over compiled member tables: name lookup and Invoke with argument conversion.
#include <new>
#include <vector>

#include "../registry/store.h"
#include "winport/com_server.h"

namespace winport {
namespace com {
namespace {

// Runs the IDispatch side of a server from a table of dispatch_member entries, each with an id, a
// name, a call kind, parameter and result types and a call function. Name lookup folds names and
// resolves only the member name, never parameter names. Invoke finds the member by id and checks
// flags, argument count and the absence of named arguments. It then converts each argument through
// call_arguments in declaration order and calls the member. A failed HRESULT or a thrown
// _com_error comes back as DISP_E_EXCEPTION, with the code in EXCEPINFO.
const dispatch_member* find_member(const dispatch_member* members, size_t count, DISPID id) {
  for (size_t i = 0; i < count; ++i)
    if (members[i].id == id) return &members[i];
  return nullptr;
}

// Arguments converted for one call; the converted copies are freed with it.
class call_arguments {
 public:
  // Every slot starts as VT_EMPTY and unowned, so the destructor clears only slots that hold
  // converted copies.
  explicit call_arguments(size_t n) : args_(n), owned_(n, false) {
    for (auto& a : args_) VariantInit(&a);
  }
  ~call_arguments() {
    for (size_t i = 0; i < args_.size(); ++i)
      if (owned_[i]) VariantClear(&args_[i]);
  }
  call_arguments(const call_arguments&) = delete;
  call_arguments& operator=(const call_arguments&) = delete;

  // Parameter i of type `want` from the caller's VARIANT.
  HRESULT take(size_t i, const VARIANT& given, VARTYPE want) {
    if (want == VT_VARIANT) {
      args_[i] = given;  // as the caller gave it, by-reference forms included
      return S_OK;
    }
    const VARIANT* value = &given;
    if (given.vt == (VT_BYREF | VT_VARIANT) && given.pvarVal) value = given.pvarVal;
    if (value->vt == want) {
      args_[i] = *value;  // borrowed: the caller keeps it
      return S_OK;
    }
    // Only a successful conversion is marked owned, so the destructor clears exactly the copies
    // this call made and never the caller's borrowed values.
    HRESULT hr = VariantChangeType(&args_[i], value, 0, want);
    owned_[i] = SUCCEEDED(hr);
    return hr;
  }
  VARIANT* data() { return args_.data(); }

 private:
  std::vector<VARIANT> args_;
  std::vector<bool> owned_;
};

}  // namespace

HRESULT dispatch_ids_of_names(const dispatch_member* members, size_t count, REFIID riid, LPOLESTR* names,
                              UINT name_count, DISPID* ids) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids) return E_POINTER;
  if (name_count == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  // Only names[0], the member, is looked up. Names are compared after reg::fold_name, and the
  // first matching table entry wins.
  ids[0] = DISPID_UNKNOWN;
  if (names[0]) {
    std::wstring wanted = reg::fold_name(names[0]);
    for (size_t i = 0; i < count && ids[0] == DISPID_UNKNOWN; ++i)
      if (reg::fold_name(members[i].name) == wanted) ids[0] = members[i].id;
  }
  if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  // Further names would be parameter names, which this engine never resolves. Each one gets
  // DISPID_UNKNOWN, and the call returns DISP_E_UNKNOWNNAME even when the member was found.
  for (UINT k = 1; k < name_count; ++k) {
    ids[k] = DISPID_UNKNOWN;
    hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT dispatch_invoke(const dispatch_member* members, size_t count, IDispatch* self, DISPID id, REFIID riid,
                        WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* arg_error) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  const dispatch_member* m = find_member(members, count, id);
  // flags must share at least one bit with the member's kind, so for example a member whose kind
  // is only DISPATCH_METHOD is not found for a property get.
  if (!m || !(flags & m->kind)) return DISP_E_MEMBERNOTFOUND;
  if (!params) return E_INVALIDARG;
  if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
  if (params->cArgs != m->param_count) return DISP_E_BADPARAMCOUNT;
  if (m->param_count && !params->rgvarg) return E_INVALIDARG;

  HRESULT hr = S_OK;
  try {
    call_arguments args(m->param_count);
    for (UINT i = 0; i < m->param_count; ++i) {
      // With 3 parameters, declared parameter 0 comes from rgvarg[2] and parameter 2 from
      // rgvarg[0]; arg_error reports the caller's index, not the declared one.
      UINT at = m->param_count - 1 - i;  // the caller's array holds the last argument first
      hr = args.take(i, params->rgvarg[at], m->params[i]);
      if (FAILED(hr)) {
        if (arg_error) *arg_error = at;
        return hr;
      }
    }
    VARIANT out;
    VariantInit(&out);
    // A fixed result type is preset in out.vt so the member writes the matching union field; for
    // VT_VARIANT, out stays VT_EMPTY for the member to fill.
    if (m->result != VT_VARIANT) out.vt = m->result;
    try {
      hr = m->call(self, args.data(), &out);
    } catch (const _com_error& e) {
      hr = e.Error();
    }
    if (FAILED(hr)) {
      VariantClear(&out);
      if (exception) {
        *exception = EXCEPINFO();
        exception->scode = hr;
      }
      return DISP_E_EXCEPTION;
    }
    // Ownership of out passes to the caller's result; when the caller gave no result slot it is
    // freed here.
    if (result)
      *result = out;
    else
      VariantClear(&out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return hr;
}

}  // namespace com
}  // namespace winport

// sof_com_client [--vtable] [--progid NAME] [METHOD [ARG...]]
// sof_com_client [--progid NAME] --typeinfo
//
// Creates the object registered under NAME (default tavi_sof_com.SofMain) through HKCR and calls
// METHOD with the arguments given; without METHOD it reads calls from standard input, one a line,
// the method and its arguments separated by tabs, until end of input or "quit". Calls go through
// IDispatch (GetIDsOfNames, Invoke) as a script host makes them, or with --vtable through the
// ISofClient vtable. Arguments: "i:N" a VT_I4, "h:N" a VT_I2, "b:N" a VT_BOOL (0 false), "n:" an
// absent string, "s:TEXT" or any other word a string (UTF-8 here).
//
// Each call prints one line: hr=XXXXXXXX<TAB>RESULT<TAB>last=XXXXXXXX, where RESULT is "null" (no
// string), "s:TEXT" (\\, \t, \n, \r escaped), "i:N", "b:N", or "unset" for a vtable result the
// method left as it came, and last is what SOF_GetLastError answers afterwards.
//
// --typeinfo lists the object's methods from its type information (IDispatch::GetTypeInfo), one a
// line: DISPID<TAB>NAME(TYPE NAME, ..., [out, retval] TYPE* NAME).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tavi_sof_client_com/sof_client_com.h"
#include "tavi_sof_client_com/sof_client_members.h"
#include "winport/text.h"

namespace {

constexpr LONG kSeedLong = 0x7EADBEEF;
constexpr VARIANT_BOOL kSeedBool = 0x5A5A;

// A VARIANT that clears itself.
struct variant : VARIANT {
  variant() { VariantInit(this); }
  ~variant() { VariantClear(this); }
  variant(const variant&) = delete;
  variant& operator=(const variant&) = delete;
};

void parse_argument(const std::string& word, VARIANT& v) {
  auto number = [&](size_t from) { return std::strtol(word.c_str() + from, nullptr, 0); };
  if (word.compare(0, 2, "i:") == 0) {
    v.vt = VT_I4;
    v.lVal = static_cast<LONG>(number(2));
  } else if (word.compare(0, 2, "h:") == 0) {
    v.vt = VT_I2;
    v.iVal = static_cast<SHORT>(number(2));
  } else if (word.compare(0, 2, "b:") == 0) {
    v.vt = VT_BOOL;
    v.boolVal = number(2) ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (word == "n:") {
    v.vt = VT_BSTR;
    v.bstrVal = nullptr;
  } else {
    const std::string text = word.compare(0, 2, "s:") == 0 ? word.substr(2) : word;
    const std::wstring wide = winport::utf8_to_wide(text);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
}

std::string escaped(const std::wstring& wide) {
  std::string out;
  for (char c : winport::wide_to_utf8(wide)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string show(const VARIANT& v, bool seeded) {
  switch (v.vt) {
    case VT_BSTR: return v.bstrVal ? "s:" + escaped(winport::bstr_to_wide(v.bstrVal)) : "null";
    case VT_I4: return seeded && v.lVal == kSeedLong ? "unset" : "i:" + std::to_string(v.lVal);
    case VT_BOOL: return seeded && v.boolVal == kSeedBool ? "unset" : "b:" + std::to_string(v.boolVal);
    case VT_EMPTY: return "-";
    default: return "vt:" + std::to_string(v.vt);
  }
}

class caller {
 public:
  caller(IDispatch* dispatch, ISofClient* client) : dispatch_(dispatch), client_(client) {}

  // One call; its HRESULT, with the result in `result`.
  HRESULT call(const std::string& name, std::vector<std::string> words, VARIANT& result, bool& seeded) {
    std::vector<variant> args(words.size());
    for (size_t i = 0; i < words.size(); ++i) parse_argument(words[i], args[i]);
    return client_ ? through_vtable(name, args, result, seeded) : through_dispatch(name, args, result, seeded);
  }

 private:
  HRESULT through_dispatch(const std::string& name, std::vector<variant>& args, VARIANT& result, bool& seeded) {
    seeded = false;
    std::wstring wide = winport::utf8_to_wide(name);
    LPOLESTR names[] = {&wide[0]};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> reversed;  // the last argument first
    for (size_t i = args.size(); i-- > 0;) reversed.push_back(args[i]);
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO exception = {};
    UINT arg_error = 0;
    hr = dispatch_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &exception, &arg_error);
    if (hr == DISP_E_EXCEPTION) hr = exception.scode;
    return hr;
  }

  HRESULT through_vtable(const std::string& name, std::vector<variant>& args, VARIANT& result, bool& seeded) {
    const std::wstring wide = winport::utf8_to_wide(name);
    const winport::com::dispatch_member* member = nullptr;
    for (const auto& m : tavi::sof_com::members())
      if (wide == m.name) member = &m;
    if (!member) return DISP_E_UNKNOWNNAME;
    if (args.size() != member->param_count) return DISP_E_BADPARAMCOUNT;
    std::vector<variant> typed(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      if (member->params[i] == VT_VARIANT) {
        VariantCopy(&typed[i], &args[i]);
        continue;
      }
      HRESULT hr = VariantChangeType(&typed[i], &args[i], 0, member->params[i]);
      if (FAILED(hr)) return hr;
    }
    result.vt = member->result;
    if (member->result == VT_I4) result.lVal = kSeedLong;
    if (member->result == VT_BOOL) result.boolVal = kSeedBool;
    seeded = true;
    std::vector<VARIANT> plain(typed.begin(), typed.end());
    return member->call(static_cast<IDispatch*>(client_), plain.data(), &result);
  }

  IDispatch* dispatch_;
  ISofClient* client_;
};

void run(caller& c, const std::string& name, const std::vector<std::string>& words) {
  variant result, last;
  bool seeded = false, last_seeded = false;
  const HRESULT hr = c.call(name, words, result, seeded);
  c.call("SOF_GetLastError", {}, last, last_seeded);
  char head[32], tail[32];
  std::snprintf(head, sizeof head, "hr=%08X", static_cast<unsigned>(hr));
  std::snprintf(tail, sizeof tail, "last=%08X", static_cast<unsigned>(last.lVal));
  std::cout << head << '\t' << show(result, seeded) << '\t' << tail << std::endl;
}

const char* type_name(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return "BSTR";
    case VT_I4: return "LONG";
    case VT_UI4: return "ULONG";
    case VT_BOOL: return "VARIANT_BOOL";
    case VT_VARIANT: return "VARIANT";
    default: return "?";
  }
}

// Every method of the object's type information; 0, or 1 when it has none.
int list_type_info(IDispatch* dispatch) {
  UINT count = 0;
  ITypeInfo* info = nullptr;
  if (FAILED(dispatch->GetTypeInfoCount(&count)) || count == 0 || FAILED(dispatch->GetTypeInfo(0, 0, &info))) {
    std::fprintf(stderr, "sof_com_client: no type information\n");
    return 1;
  }
  TYPEATTR* attr = nullptr;
  info->GetTypeAttr(&attr);
  const WORD functions = attr ? attr->cFuncs : 0;
  info->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < functions; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(info->GetFuncDesc(i, &f))) continue;
    BSTR names[32] = {};
    UINT n = 0;
    info->GetNames(f->memid, names, 32, &n);
    std::string line = std::to_string(f->memid) + "\t" + (n ? winport::wide_to_utf8(winport::bstr_to_wide(names[0])) : "?") + "(";
    for (SHORT p = 0; p < f->cParams; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      const bool out = e.paramdesc.wParamFlags & PARAMFLAG_FOUT;
      if (p) line += ", ";
      if (out) line += (e.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) ? "[out, retval] " : "[out] ";
      line += type_name(e.tdesc.vt == VT_PTR ? e.tdesc.lptdesc->vt : e.tdesc.vt);
      if (e.tdesc.vt == VT_PTR) line += "*";
      if (UINT(p) + 1 < n) line += " " + winport::wide_to_utf8(winport::bstr_to_wide(names[p + 1]));
    }
    std::cout << line << ")" << std::endl;
    for (UINT k = 0; k < n; ++k) SysFreeString(names[k]);
    info->ReleaseFuncDesc(f);
  }
  info->Release();
  return 0;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
    out.push_back(line.substr(from, tab - from));
  out.push_back(line.substr(from));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool vtable = false, typeinfo = false;
  std::wstring progid = SOF_CLIENT_PROGID;
  int at = 1;
  for (; at < argc; ++at) {
    if (std::strcmp(argv[at], "--vtable") == 0) {
      vtable = true;
    } else if (std::strcmp(argv[at], "--typeinfo") == 0) {
      typeinfo = true;
    } else if (std::strcmp(argv[at], "--progid") == 0 && at + 1 < argc) {
      progid = winport::utf8_to_wide(argv[++at]);
    } else {
      break;
    }
  }
  if (FAILED(CoInitialize(nullptr))) return 2;
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(progid.c_str(), &clsid);
  IDispatch* dispatch = nullptr;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  ISofClient* client = nullptr;
  if (SUCCEEDED(hr) && vtable) hr = dispatch->QueryInterface(IID_ISofClient, reinterpret_cast<void**>(&client));
  if (FAILED(hr)) {
    std::fprintf(stderr, "sof_com_client: cannot create %s: %08X\n", winport::wide_to_utf8(progid).c_str(),
                 static_cast<unsigned>(hr));
    if (dispatch) dispatch->Release();
    CoUninitialize();
    return 1;
  }
  int status = 0;
  if (typeinfo) {
    status = list_type_info(dispatch);
  } else {
    caller c(dispatch, client);
    if (at < argc) {
      run(c, argv[at], std::vector<std::string>(argv + at + 1, argv + argc));
    } else {
      for (std::string line; std::getline(std::cin, line) && line != "quit";) {
        if (line.empty()) continue;
        std::vector<std::string> words = split(line);
        const std::string name = words.front();
        words.erase(words.begin());
        run(c, name, words);
      }
    }
  }
  if (client) client->Release();
  dispatch->Release();
  CoUninitialize();
  return status;
}

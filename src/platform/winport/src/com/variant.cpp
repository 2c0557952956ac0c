// VARIANTs: init, clear, copy and the type changes late-bound calls need. A change reads the source
// into one neutral value (integer, real, boolean or text) and writes that value as the target type;
// the integer types are one table of ranges.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <string>

#include "winport/com.h"

namespace {

// A row of kIntTypes: the VARTYPE, whether it is signed, its range, and how many bytes of the
// VARIANT's union hold it. min is read only for signed rows, and max is unsigned so that
// UINT64_MAX fits.
struct int_type {
  VARTYPE vt;
  bool is_signed;
  int64_t min;
  uint64_t max;
  size_t size;
};

// VT_INT and VT_UINT have the same 4-byte ranges as VT_I4 and VT_UI4, so every conversion treats
// them alike. int_type_of returns the first row whose vt matches.
const int_type kIntTypes[] = {
    {VT_I1, true, INT8_MIN, INT8_MAX, 1},         {VT_I2, true, INT16_MIN, INT16_MAX, 2},
    {VT_I4, true, INT32_MIN, INT32_MAX, 4},       {VT_INT, true, INT32_MIN, INT32_MAX, 4},
    {VT_I8, true, INT64_MIN, INT64_MAX, 8},       {VT_UI1, false, 0, UINT8_MAX, 1},
    {VT_UI2, false, 0, UINT16_MAX, 2},            {VT_UI4, false, 0, UINT32_MAX, 4},
    {VT_UINT, false, 0, UINT32_MAX, 4},           {VT_UI8, false, 0, UINT64_MAX, 8},
};

const int_type* int_type_of(VARTYPE vt) {
  for (const auto& t : kIntTypes)
    if (t.vt == vt) return &t;
  return nullptr;
}

// The size of the value a by-reference VARIANT points at; 0 for a type it cannot point at.
size_t value_size(VARTYPE base) {
  if (const int_type* t = int_type_of(base)) return t->size;
  switch (base) {
    case VT_R4:
      return sizeof(FLOAT);
    case VT_R8:
      return sizeof(DOUBLE);
    case VT_BOOL:
      return sizeof(VARIANT_BOOL);
    case VT_ERROR:
      return sizeof(SCODE);
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return sizeof(void*);
    default:
      return 0;
  }
}

// A by-reference type is accepted only when it points at a VARIANT or at a type value_size knows.
// VT_NULL by reference is refused because value_size gives it 0.
bool valid_type(VARTYPE vt) {
  if (vt & VT_BYREF) {
    VARTYPE base = vt & ~VT_BYREF;
    return base == VT_VARIANT || value_size(base) != 0;
  }
  return vt == VT_EMPTY || vt == VT_NULL || value_size(vt) != 0;
}

// The neutral value of a change.
struct value {
  // kind says which field holds the value. An integer read fills i and u with the same bits, so a
  // writer uses whichever its target needs.
  enum kind_t { empty, integer, unsigned_integer, real, boolean, text } kind = empty;
  int64_t i = 0;
  uint64_t u = 0;
  double r = 0;
  bool b = false;
  std::wstring s;
};

// The integer of `size` bytes at p, sign-extended when `is_signed`.
uint64_t read_bits(const void* p, size_t size, bool is_signed) {
  uint64_t raw = 0;
  std::memcpy(&raw, p, size);
  // For a 1-byte signed 0xFF, shift is 56: 0xFF << 56, taken as int64_t and shifted right by 56,
  // gives -1. An 8-byte value has shift 0 and is returned as read, so a shift by 64 never happens.
  unsigned shift = static_cast<unsigned>(64 - 8 * size);
  return is_signed && shift ? static_cast<uint64_t>(static_cast<int64_t>(raw << shift) >> shift) : raw;
}

HRESULT read(const VARIANT& v, value& out) {
  if (const int_type* t = int_type_of(v.vt)) {
    // Every integer member of the union starts at its first byte, so the first size bytes at llVal
    // are that member, whatever its width.
    uint64_t bits = read_bits(&v.llVal, t->size, t->is_signed);
    out.kind = t->is_signed ? value::integer : value::unsigned_integer;
    out.i = static_cast<int64_t>(bits);
    out.u = bits;
    return S_OK;
  }
  // A type with no branch here, VT_NULL among them, cannot become a neutral value and is a
  // mismatch.
  switch (v.vt) {
    case VT_EMPTY:
      out.kind = value::empty;
      return S_OK;
    case VT_R4:
      out.kind = value::real;
      out.r = v.fltVal;
      return S_OK;
    case VT_R8:
      out.kind = value::real;
      out.r = v.dblVal;
      return S_OK;
    case VT_BOOL:
      out.kind = value::boolean;
      out.b = v.boolVal != VARIANT_FALSE;
      return S_OK;
    case VT_BSTR:
      out.kind = value::text;
      out.s = winport::bstr_to_wide(v.bstrVal);
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

std::wstring trimmed(const std::wstring& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::iswspace(static_cast<wint_t>(s[a]))) ++a;
  while (b > a && std::iswspace(static_cast<wint_t>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool same_word(const std::wstring& a, const wchar_t* b) {
  size_t n = std::wcslen(b);
  // Lengths must match exactly, so callers trim first; otherwise "True " would not match "True".
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

// A decimal number text: an integer when it has only a sign and digits, a real otherwise.
HRESULT parse_number(const std::wstring& text, value& out) {
  std::wstring t = trimmed(text);
  // A text of only spaces trims to empty and is a mismatch, not zero.
  if (t.empty()) return DISP_E_TYPEMISMATCH;
  bool digits = false, plain = true;
  // A sign may stand first or right after an exponent letter, and a dot or exponent letter makes
  // the text a real. Any other character refuses the text before the library parser sees it; "--5"
  // is refused this way.
  for (size_t i = 0; i < t.size(); ++i) {
    wchar_t c = t[i];
    if (c >= L'0' && c <= L'9') {
      digits = true;
    } else if ((c == L'+' || c == L'-') && (i == 0 || t[i - 1] == L'e' || t[i - 1] == L'E')) {
    } else if (c == L'.' || c == L'e' || c == L'E') {
      plain = false;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
  }
  if (!digits) return DISP_E_TYPEMISMATCH;
  wchar_t* end = nullptr;
  // The parsers set errno only on a range error, so a leftover ERANGE would otherwise read as an
  // overflow.
  errno = 0;
  if (plain) {
    // Only a leading minus goes to the signed parser. "+7" and other texts go to wcstoull, so
    // values up to UINT64_MAX fit and become unsigned_integer.
    if (t[0] == L'-') {
      long long n = std::wcstoll(t.c_str(), &end, 10);
      if (errno == ERANGE) return DISP_E_OVERFLOW;
      out.kind = value::integer;
      out.i = n;
    } else {
      unsigned long long n = std::wcstoull(t.c_str(), &end, 10);
      if (errno == ERANGE) return DISP_E_OVERFLOW;
      out.kind = value::unsigned_integer;
      out.u = n;
    }
  } else {
    double d = std::wcstod(t.c_str(), &end);
    // Underflow also sets ERANGE but gives a tiny or zero result, which is kept; only an infinite
    // result is an overflow.
    if (errno == ERANGE && std::isinf(d)) return DISP_E_OVERFLOW;
    out.kind = value::real;
    out.r = d;
  }
  // The scan lets texts such as "1e" or "e5" through. The parser stops before their end, and
  // stopping anywhere before the terminator is a mismatch.
  return end && *end == 0 ? S_OK : DISP_E_TYPEMISMATCH;
}

HRESULT write_int(const value& in, const int_type& t, VARIANT& out) {
  int64_t si = 0;
  uint64_t ui = 0;
  bool negative = false;
  switch (in.kind) {
    case value::empty:
      break;
    case value::integer:
      negative = in.i < 0;
      si = in.i;
      ui = static_cast<uint64_t>(in.i);
      break;
    case value::unsigned_integer:
      ui = in.u;
      si = static_cast<int64_t>(in.u);
      if (in.u > static_cast<uint64_t>(INT64_MAX) && t.is_signed) return DISP_E_OVERFLOW;
      break;
    case value::boolean:
      // VARIANT_TRUE is -1, truncated to the target's width as the platform does.
      if (!t.is_signed) {
        // For an unsigned target, true becomes every bit of its width, for example 255 for VT_UI1.
        // This returns before the range checks below.
        out.vt = t.vt;
        out.ullVal = in.b ? t.max : 0;
        return S_OK;
      }
      si = in.b ? -1 : 0;
      ui = static_cast<uint64_t>(si);
      break;
    case value::real: {
      // NaN has no integer value and is reported as an overflow.
      if (std::isnan(in.r)) return DISP_E_OVERFLOW;
      double r = std::nearbyint(in.r);  // the default rounding mode: half to even
      // These bounds are checked before the casts, because converting a double outside an
      // integer's range is undefined; they are -2^63 and 2^64. For example, 2.5 rounds to 2 and
      // 3.5 to 4, and 300.0 then fails the VT_UI1 range below.
      if (r < -9223372036854775808.0 || r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
      if (r < 0) {
        negative = true;
        si = static_cast<int64_t>(r);
        ui = static_cast<uint64_t>(si);
      } else {
        ui = static_cast<uint64_t>(r);
        if (t.is_signed && ui > static_cast<uint64_t>(INT64_MAX)) return DISP_E_OVERFLOW;
        si = static_cast<int64_t>(ui);
      }
      break;
    }
    // parse_number never yields text, so this recursion goes one level: "42" to VT_I2 becomes
    // unsigned_integer 42 and is handled by the cases above.
    case value::text: {
      value n;
      if (HRESULT hr = parse_number(in.s, n); FAILED(hr)) return hr;
      return write_int(n, t, out);
    }
  }
  // For example, unsigned 200 to VT_I1 gives si 200, above max 127, so it overflows. Integer -1 to
  // VT_UI4 is negative and overflows.
  if (t.is_signed) {
    if (si < t.min || (si > 0 && static_cast<uint64_t>(si) > t.max)) return DISP_E_OVERFLOW;
  } else if (negative || ui > t.max) {
    return DISP_E_OVERFLOW;
  }
  out.vt = t.vt;
  // All 8 bytes are zeroed first so that a narrower store leaves no stale upper bytes. Each store
  // keeps the low bytes of ui, so -1 into VT_I2 stores 0xFFFF.
  out.ullVal = 0;
  switch (t.size) {
    case 1:
      out.bVal = static_cast<BYTE>(ui);
      break;
    case 2:
      out.uiVal = static_cast<USHORT>(ui);
      break;
    case 4:
      out.ulVal = static_cast<ULONG>(ui);
      break;
    default:
      out.ullVal = ui;
  }
  return S_OK;
}

HRESULT write_real(const value& in, VARTYPE vt, VARIANT& out) {
  double r = 0;
  switch (in.kind) {
    case value::empty:
      break;
    case value::integer:
      r = static_cast<double>(in.i);
      break;
    case value::unsigned_integer:
      r = static_cast<double>(in.u);
      break;
    case value::real:
      r = in.r;
      break;
    case value::boolean:
      // This follows write_int's rule: true is -1.
      r = in.b ? -1.0 : 0.0;
      break;
    case value::text: {
      value n;
      if (HRESULT hr = parse_number(in.s, n); FAILED(hr)) return hr;
      return write_real(n, vt, out);
    }
  }
  out.vt = vt;
  if (vt == VT_R8) {
    out.dblVal = r;
    return S_OK;
  }
  // Only finite values beyond float's range fail: 1e39 to VT_R4 overflows, while infinities and
  // NaN are narrowed as they are.
  if (std::isfinite(r) && std::fabs(r) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
  out.fltVal = static_cast<float>(r);
  return S_OK;
}

HRESULT write_bool(const value& in, VARIANT& out) {
  bool b = false;
  switch (in.kind) {
    case value::empty:
      break;
    case value::integer:
      b = in.i != 0;
      break;
    case value::unsigned_integer:
      b = in.u != 0;
      break;
    case value::real:
      b = in.r != 0;
      break;
    case value::boolean:
      b = in.b;
      break;
    case value::text: {
      std::wstring t = trimmed(in.s);
      // The words match without regard to case after trimming. Any other text is read as a number,
      // so "0" gives false and "2.5" gives true.
      if (same_word(t, L"True") || same_word(t, L"#TRUE#")) {
        b = true;
      } else if (same_word(t, L"False") || same_word(t, L"#FALSE#")) {
        b = false;
      } else {
        value n;
        if (HRESULT hr = parse_number(in.s, n); FAILED(hr)) return hr;
        return write_bool(n, out);
      }
      break;
    }
  }
  out.vt = VT_BOOL;
  out.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT write_text(const value& in, USHORT flags, VARIANT& out) {
  std::wstring s;
  wchar_t buf[64];
  switch (in.kind) {
    case value::empty:
      break;
    case value::integer:
      s = std::to_wstring(in.i);
      break;
    case value::unsigned_integer:
      s = std::to_wstring(in.u);
      break;
    case value::real:
      // %.15G keeps 15 significant digits: 0.1 gives "0.1" and 1e20 gives "1E+20".
      std::swprintf(buf, 64, L"%.15G", in.r);
      s = buf;
      break;
    case value::boolean:
      // Without VARIANT_ALPHABOOL, a boolean is written as its numeric value, -1 or 0.
      s = (flags & VARIANT_ALPHABOOL) ? (in.b ? L"True" : L"False") : (in.b ? L"-1" : L"0");
      break;
    case value::text:
      s = in.s;
      break;
  }
  // An empty value writes a zero-length BSTR, not a null one.
  BSTR b = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  if (!b) return E_OUTOFMEMORY;
  out.vt = VT_BSTR;
  out.bstrVal = b;
  return S_OK;
}

}  // namespace

extern "C" void VariantInit(VARIANTARG* v) {
  if (!v) return;
  // Zeroing the whole struct leaves no stale pointer for a later VariantClear to free.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

extern "C" HRESULT VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  // An unknown type is refused before anything is released, and v is left as it was.
  if (!valid_type(v->vt)) return DISP_E_BADVARTYPE;
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (v->punkVal) v->punkVal->Release();
      break;
    default:
      break;
  }
  // Scalar and by-reference types own nothing, so only vt is reset and the union keeps its old
  // bits.
  v->vt = VT_EMPTY;
  return S_OK;
}

extern "C" HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src) {
  if (!dst || !src) return E_INVALIDARG;
  // Copying a VARIANT onto itself changes nothing and returns at once.
  if (dst == src) return S_OK;
  if (!valid_type(src->vt)) return DISP_E_BADVARTYPE;
  // The copy is finished before dst is cleared, so a failed allocation leaves dst untouched. A
  // by-reference type copies only its pointer.
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    // Copying by byte length keeps embedded nulls and odd byte lengths.
    copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal), SysStringByteLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  }
  if (HRESULT hr = VariantClear(dst); FAILED(hr)) {
    if (copy.vt == VT_BSTR) SysFreeString(copy.bstrVal);
    return hr;
  }
  // AddRef comes only after dst was cleared successfully, so no failure path holds a reference it
  // must release.
  if ((copy.vt == VT_UNKNOWN || copy.vt == VT_DISPATCH) && copy.punkVal) copy.punkVal->AddRef();
  *dst = copy;
  return S_OK;
}

extern "C" HRESULT VariantCopyInd(VARIANT* dst, const VARIANTARG* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dst, src);
  if (!valid_type(src->vt)) return DISP_E_BADVARTYPE;
  if (!src->byref) return E_INVALIDARG;
  VARTYPE base = src->vt & ~VT_BYREF;
  // target borrows the pointed-at value without owning it. VariantCopy below makes the owned copy,
  // duplicating a string or calling AddRef on an interface, so target is never cleared.
  VARIANT target;
  VariantInit(&target);
  if (base == VT_VARIANT) {
    // One level only: a variant that itself refers on is not followed.
    if (src->pvarVal->vt & VT_BYREF) return E_INVALIDARG;
    target = *src->pvarVal;
  } else {
    target.vt = base;
    // The pointed-at value goes into the first value_size bytes of the union, where read() expects
    // it.
    std::memcpy(&target.llVal, src->byref, value_size(base));
  }
  VARIANT out;
  VariantInit(&out);
  if (HRESULT hr = VariantCopy(&out, &target); FAILED(hr)) return hr;
  // dst is cleared only after the copy succeeded, so on failure dst keeps its old value.
  if (HRESULT hr = VariantClear(dst); FAILED(hr)) {
    VariantClear(&out);
    return hr;
  }
  *dst = out;
  return S_OK;
}

extern "C" HRESULT VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  VARIANT source;
  VariantInit(&source);
  // source is an owned copy with any reference followed, so src is never altered. dst may be the
  // same VARIANT as src, because dst is cleared only at the end.
  if (HRESULT hr = VariantCopyInd(&source, src); FAILED(hr)) return hr;
  VARIANT out;
  VariantInit(&out);
  HRESULT hr = S_OK;
  // A matching type needs no conversion; the followed copy is the result, so VT_BSTR to VT_BSTR
  // yields a new string.
  if (vt == source.vt) {
    out = source;
    VariantInit(&source);  // moved into out
  } else if (vt == VT_EMPTY) {
  } else if (source.vt == VT_NULL || vt == VT_NULL) {
    // A VT_EMPTY target leaves out empty. VT_NULL on either side is a mismatch here, checked
    // before the target's validity; null to null was already matched above.
    hr = DISP_E_TYPEMISMATCH;
  } else if (!valid_type(vt) || (vt & VT_BYREF)) {
    hr = DISP_E_BADVARTYPE;
  } else {
    value v;
    // For example, VT_I4 300 to VT_UI1 reads integer 300 and write_int reports an overflow. out is
    // then cleared, and dst keeps its value.
    hr = read(source, v);
    if (SUCCEEDED(hr)) {
      if (const int_type* t = int_type_of(vt))
        hr = write_int(v, *t, out);
      else if (vt == VT_R4 || vt == VT_R8)
        hr = write_real(v, vt, out);
      else if (vt == VT_BOOL)
        hr = write_bool(v, out);
      else if (vt == VT_BSTR)
        hr = write_text(v, flags, out);
      else
        hr = DISP_E_TYPEMISMATCH;
    }
  }
  // source is cleared on every path that reaches here, releasing any string or interface it still
  // owns.
  VariantClear(&source);
  if (FAILED(hr)) {
    VariantClear(&out);
    return hr;
  }
  if (HRESULT c = VariantClear(dst); FAILED(c)) {
    VariantClear(&out);
    return c;
  }
  *dst = out;
  return S_OK;
}

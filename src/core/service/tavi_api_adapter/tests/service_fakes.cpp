/*
 * Implements two test doubles: EchoLibrary answers each dispatched row by walking its
 * parameter-code string, reading or writing each argument slot and recording the result as an
 * EchoCall, and RecordingSession copies every sent frame into `sent`. The constructor fills
 * `context` with pointers into the object's own string vectors, so those pointers are only valid
 * while the same EchoLibrary object is alive and unmoved. A hook may answer first; otherwise `rv`
 * is returned.
 */
#include "service_fakes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace service_test {

namespace {

std::string num(uint32_t v) { return std::to_string(v); }
// Keeps only the low 32 bits, so pointers and handles are recorded as decimal text, e.g. handle
// 0x5003 becomes "20483".
uint32_t low32(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
// A null pointer yields an empty string whatever n is; otherwise exactly n bytes, embedded zeros
// included.
std::string bytes(const void* p, uint32_t n) { return p ? std::string(static_cast<const char*>(p), n) : std::string(); }

template <class T>
T* out_of(const adapter::Slot& s) {
  // Slots carry const pointers, but output codes write through them.
  return static_cast<T*>(const_cast<void*>(s.p));
}

}  // namespace

EchoLibrary::EchoLibrary() {
  // Zeroing first leaves every count, pointer and field not set below at zero or null.
  std::memset(&context, 0, sizeof context);
  std::memcpy(context.header, "ECHO-CTX", 8);
  context.entries[3] = {0x1122334455667788ull, 7, 9};
  context.A = 0x01000001;
  texts_ = {"deviceLib1.so", "deviceLib2.so", "reh_hwj_shzme.cli"};
  context.N1 = 2;
  // These pointers stay valid only while `texts_` is not resized or reassigned.
  context.list1[0] = &texts_[0][0];
  context.list1[1] = &texts_[1][0];
  context.N2 = 1;
  context.list2[0] = &texts_[2][0];
  std::memcpy(context.field, "SERIAL-1", 8);
  context.B = 1;
  context.C = 2;
  certificates_ = {"certificate-0", "T_SM2_CONTAINER", "certificate-1", "T_SM2_CONTAINER"};
  context.users.certCount = 2;
  for (int k = 0; k < 2; ++k) {
    // `certificates_` interleaves certificate and container name, so entry k uses indices 2k and
    // 2k+1.
    context.users.certificate[k] = reinterpret_cast<uint8_t*>(&certificates_[2 * k][0]);
    context.users.certificateLen[k] = uint32_t(certificates_[2 * k].size());
    context.users.containerName[k] = reinterpret_cast<uint8_t*>(&certificates_[2 * k + 1][0]);
    context.users.containerNameLen[k] = uint32_t(certificates_[2 * k + 1].size());
    context.users.keyUsage[k] = uint32_t(k + 1);
    context.auxValue[k] = 40;
  }
}

SAF_UINT EchoLibrary::call(const adapter::CallRow& row, const adapter::Slot* args) {
  if (hook) {
    const SAF_UINT r = hook(row, args);
    // ~0u means the hook declines and the echo behaviour runs; a call the hook answers is not
    // added to `calls`.
    if (r != ~0u) return r;
  }
  EchoCall e;
  e.api_type = row.api_type;
  const char* c = row.params;
  // One code per argument; `args` must hold at least this many slots, and some codes also read the
  // slot before or after.
  const size_t n = std::strlen(c);
  e.in.assign(n, std::string());
  e.out.assign(n, std::string());
  for (size_t i = 0; i < n; ++i) {
    const adapter::Slot& a = args[i];
    switch (c[i]) {
      case 'a':
      case 'k': e.in[i] = num(low32(a.p)); break;
      case 'u':
      case 'l':
      case 'c':
      case 'm': e.in[i] = num(a.u); break;
      // 'i' takes its length from the next slot, 'j' from the previous one.
      case 'i': e.in[i] = bytes(a.p, args[i + 1].u); break;
      case 'j': e.in[i] = bytes(a.p, args[i - 1].u); break;
      case 'z': e.in[i] = a.p ? std::string(static_cast<const char*>(a.p)) : std::string(); break;
      case 'o': {
        uint32_t* len = out_of<uint32_t>(args[i + 1]);
        std::string want = "o" + num(uint32_t(i)) + ":";
        // For i = 2 this gives "o2:" padded to 8 bytes: "o2:.....".
        want.resize(6 + i, '.');
        if (a.p) {
          // The copy is cut to the caller's capacity, and *len becomes the bytes written; a null
          // buffer only reports the full length.
          const uint32_t put = std::min<uint32_t>(*len, uint32_t(want.size()));
          std::memcpy(out_of<uint8_t>(a), want.data(), put);
          *len = put;
          e.out[i] = want.substr(0, put);
        } else {
          *len = uint32_t(want.size());
        }
        e.out[i + 1] = num(*len);
        break;
      }
      case 'f': {
        const uint32_t count = args[i - 1].u;
        if (uint8_t* buf = out_of<uint8_t>(a)) {
          // Letters start at an offset of the parameter index: i = 1 with count 3 writes "BCD".
          for (uint32_t k = 0; k < count; ++k) buf[k] = uint8_t('A' + (k + i) % 26);
          e.out[i] = bytes(buf, count);
        }
        break;
      }
      case 'b': {
        const uint32_t m = args[i + 1].u;
        e.in[i] = bytes(a.p, m);
        if (uint8_t* buf = out_of<uint8_t>(a))
          for (uint32_t k = 0; k < m; ++k) buf[k] = uint8_t(std::isalpha(buf[k]) ? buf[k] ^ 0x20 : buf[k]);
        e.out[i] = bytes(a.p, m);
        break;
      }
      case 'p':
        *out_of<uint32_t>(a) = uint32_t(1000 + i);
        e.out[i] = num(uint32_t(1000 + i));
        break;
      case 'q':
      case 'd':
      case 's': {
        uint32_t* v = out_of<uint32_t>(a);
        e.in[i] = num(*v);
        *v += 1;
        e.out[i] = num(*v);
        break;
      }
      case 'h': {
        SAF_HANDLE* h = out_of<SAF_HANDLE>(a);
        e.in[i] = num(low32(*h));
        *h = reinterpret_cast<SAF_HANDLE>(uintptr_t(0x5000 + i));
        e.out[i] = num(low32(*h));
        break;
      }
      case 'g': {
        SAF_HANDLE* h = out_of<SAF_HANDLE>(a);
        *h = row.api_type == 100 ? static_cast<SAF_HANDLE>(&context) : reinterpret_cast<SAF_HANDLE>(uintptr_t(0x6000 + i));
        e.out[i] = num(low32(*h));
        break;
      }
      case 'r': {
        SAF_DEVINFO* d = out_of<SAF_DEVINFO>(a);
        std::snprintf(d->Label, sizeof d->Label, "LABEL-%u", unsigned(row.api_type));
        // The whole record is captured, so fields other than Label keep whatever the caller left
        // there.
        e.out[i] = bytes(d, sizeof *d);
        break;
      }
      case 'e': {
        const BLOB_LIST* list = static_cast<const BLOB_LIST*>(a.p);
        e.in[i] = num(list->count);
        // Each entry is appended as "|bytes", e.g. "2|ab|cd" for two entries.
        for (uint32_t k = 0; k < list->count; ++k) e.in[i] += "|" + bytes(list->ptr[k], list->len[k]);
        break;
      }
      case 'x':
        // Row 114 copies `context.users` whole, so its pointers refer into `certificates_`.
        if (row.api_type == 114) {
          UserCertList* list = out_of<UserCertList>(a);
          *list = context.users;
          e.out[i] = num(list->certCount);
        } else {
          ContainerInfoList* list = out_of<ContainerInfoList>(a);
          list->containerCount = 2;
          for (int k = 0; k < 2; ++k) {
            list->containerName[k] = context.users.containerName[k];
            list->containerNameLen[k] = context.users.containerNameLen[k];
            list->keyUsage[k] = uint32_t(k + 1);
            list->auxValue[k] = 40;
          }
          e.out[i] = "2";
        }
        break;
      case 'X':
        e.in[i] = num(row.api_type == 116 ? static_cast<const UserCertList*>(a.p)->certCount
                                         : static_cast<const ContainerInfoList*>(a.p)->containerCount);
        break;
      default: break;
    }
  }
  calls.push_back(std::move(e));
  // `rv` is returned even though the output slots were already written.
  return rv;
}

bool RecordingSession::send_message(uint16_t type, const char* text) {
  // The length counts the terminating NUL; a null text sends an empty body.
  return send_message(type, text, text ? uint32_t(std::strlen(text) + 1) : 0);
}

bool RecordingSession::send_message(uint16_t type, const std::string& bytes) {
  return send_message(type, bytes.c_str(), uint32_t(bytes.size() + 1));
}

bool RecordingSession::send_message(uint16_t type, const xbuffer& buffer) {
  return send_message(type, buffer.data(), buffer.length());
}

bool RecordingSession::send_message(uint16_t type, const void* data, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The body is copied, so the caller's buffer may be released after the send.
  sent.push_back({type, std::vector<uint8_t>(p, p + length)});
  return true;
}

}  // namespace service_test

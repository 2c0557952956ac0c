/*
 * Keeps one inserted key's identity, its certificates and two document slots, and moves the
 * certificate list to and from a flat little-endian block. SerializeCerts writes a total length, a
 * count, and then for each certificate its length, bytes and type. LoadCerts reads a count
 * followed by the same entries, checking every length against what is left of the block, and
 * builds each certificate's context and validity as it goes. Clone deep-copies the certificates
 * but shares the application flag between copies. RegisterRecordMetaTypes must run before these
 * types are carried through queued Qt signals.
 */
#include "bean/Device.h"

#include <cstring>

namespace {

// Room per certificate in the flat list: the largest label value and its two words.
constexpr uint32_t kEntryRoom = 8200;

// Writes the least significant byte first. For example, 0x01020304 is stored as 04 03 02 01.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

Device::Device() = default;

std::shared_ptr<Device> Device::Clone() const {
  auto d = std::make_shared<Device>();
  d->type_ = type_;
  d->path_ = path_;
  d->serialNumber_ = serialNumber_;
  d->serialText_ = serialText_;
  // Null entries stay null in the copy, and each non-null certificate is cloned with its own
  // context.
  for (const auto& c : certs_) d->certs_.push_back(c ? c->Clone() : c);
  d->document1_ = document1_;
  d->document2_ = document2_;
  d->loaded_ = loaded_;
  d->appFlag_ = appFlag_;
  d->dataFile_ = dataFile_;
  return d;
}

CertPtr Device::GetCert(int type) const {
  // Walks the list in the order it was read, so the first certificate of a duplicated type wins.
  for (const auto& c : certs_)
    if (c && c->GetType() == type) return c;
  return CertPtr();
}

void Device::AddCert(const CertPtr& cert) { certs_.push_back(cert); }

void Device::SerializeCerts(uint8_t** block, int* length) const {
  uint32_t n = uint32_t(certs_.size());
  if (n == 0) return;
  // The block is sized for the worst case. For example, 2 certificates give 2 * 8200 + 8 = 16,408
  // bytes.
  uint32_t size = n * kEntryRoom + 8;
  auto* out = new uint8_t[size + 100];
  std::memset(out, 0, size);
  put_u32(out, size - 4);
  put_u32(out + 4, n);
  uint32_t p = 8;
  for (const auto& c : certs_) {
    uint32_t len = c->GetDer().length();
    // A certificate with no DER bytes is left out of the block, but the count word still holds the
    // number of certificates in the list.
    if (len == 0) continue;
    // A certificate larger than its room stops the list rather than run past the block.
    if (uint64_t(p) + 8 + len > size) break;
    put_u32(out + p, len);
    std::memcpy(out + p + 4, c->GetDer().data(), len);
    put_u32(out + p + 4 + len, uint32_t(c->GetType()));
    p += len + 8;
  }
  // The first word ends up as the number of bytes used, including the 8-byte header. For example,
  // one 1,000-byte certificate gives 8 + 1,008 = 1,016.
  put_u32(out, p);
  *block = out;
  *length = int(p);
}

void Device::ClearCerts() { certs_.clear(); }

bool Device::AllCertsRegistered() const {
  // Every entry is dereferenced, so the list must not hold null pointers here.
  for (const auto& c : certs_)
    if (!c->IsRegistered()) return false;
  return true;
}

void Device::LoadCerts(const uint8_t* block, uint32_t length) {
  // Reads forward; every field is checked against what is left.
  uint32_t at = 0;
  // `at` never passes `length`, so `length - at` cannot wrap around.
  auto take_u32 = [&](uint32_t& v) {
    if (length - at < 4) return false;
    v = uint32_t(block[at]) | uint32_t(block[at + 1]) << 8 | uint32_t(block[at + 2]) << 16 |
        uint32_t(block[at + 3]) << 24;
    at += 4;
    return true;
  };
  certs_.clear();
  uint32_t count = 0;
  // A null block, or one shorter than 4 bytes, leaves the list empty.
  if (!block || !take_u32(count)) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0, type = 0;
    // For example, with a 10-byte block, reading the count and one length leaves 2 bytes, so any
    // length over 2 ends the load. Certificates added before that point are kept.
    if (!take_u32(len) || len > length - at) return;
    const uint8_t* der = block + at;
    at += len;
    if (!take_u32(type)) return;
    auto cert = std::make_shared<Cert>(int(type));
    cert->GetDer().assign(der, len);
    // The certificate is added before its context is made. If CreateCertContext raises, the
    // certificate stays in the list without a context.
    AddCert(cert);
    cert->CreateCertContext();
    cert->UpdateValidity();
  }
}

// Queued connections find argument types by these registered names, so each name must match the
// text used in signal signatures.
void RegisterRecordMetaTypes() {
  qRegisterMetaType<uint32_t>("uint32_t");
  qRegisterMetaType<ccstr_t>("ccstr_t");
  qRegisterMetaType<DevicePtr>("DevicePtr");
  qRegisterMetaType<std::string>("string");
  qRegisterMetaType<string_t>("string_t");
  qRegisterMetaType<CertPtr>("CertPtr");
}

// The SAF stand-in's readers of caller DER: certificate information of every type, the public-key
// forms, the revocation-list element reader, validation with the bytes as certificate and list,
// signed messages (and their content-type rewrite), envelopes and time-stamp responses. Every span a
// reader hands back lies inside the input.
#include <cstddef>
#include <cstdint>

#include "certs.h"
#include "enveloped.h"
#include "keys.h"
#include "signed_data.h"
#include "tsa.h"

namespace {

const uint8_t* g_begin = nullptr;
const uint8_t* g_end = nullptr;

void inside(const tavi_saf::der::span& s) {
  if (s.n && (s.p < g_begin || s.p + s.n > g_end)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavi_saf;
  g_begin = data, g_end = data + size;
  static const std::string oid = "1.2.86.21.1.1";
  bytes out;
  for (SAF_UINT type : {1u, 2u, 5u, 6u, 7u, 8u, 9u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u,
                        0x21u, 0x22u, 0x23u, 0x31u, 0x32u, 0x33u, 0x34u})
    cert_info(data, size, type, &oid, out);
  public_key(data, size);
  const uint8_t* element = nullptr;
  size_t element_len = 0;
  if (first_element(data, size, element, element_len) && (element < data || element + element_len > data + size))
    __builtin_trap();
  config cfg;
  bytes crl(data, data + size);
  verify_cert(cfg, data, size, &crl);

  signed_parts sp;
  if (read_signed(data, size, sp) == SAR_OK) {
    for (const der::span* s : {&sp.content, &sp.cert, &sp.signature, &sp.attrs, &sp.message_digest}) inside(*s);
  }
  for (bool to_gm : {false, true}) {
    bytes rewritten;
    signed_parts again;
    // A rewrite of a readable message reads with the other family's type and the same parts.
    if (replace_content_types(data, size, to_gm, rewritten) == SAR_OK && read_signed(data, size, sp) == SAR_OK &&
        (read_signed(rewritten.data(), rewritten.size(), again) != SAR_OK || again.gm != to_gm ||
         again.content.copy() != sp.content.copy() || again.signature.copy() != sp.signature.copy()))
      __builtin_trap();
  }
  envelope_parts ep;
  if (read_envelope(data, size, ep) == SAR_OK) {
    inside(ep.iv), inside(ep.ciphertext);
    for (const auto& r : ep.recipients) inside(r.rid_content), inside(r.rid_whole), inside(r.encrypted_key);
  }
  std::string gen_time;
  static const uint8_t probe[] = "fuzz";
  verify_stamp(bio_ptr(BIO_new_mem_buf(probe, 4), BIO_free), data, size, data, size, gen_time);
  return 0;
}

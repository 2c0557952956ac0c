// The proxy's mirror of the SAF application context: the one SafAppContext block of the process
// (its address is the application handle callers get), the remote handle the service gave, and
// the reading of the context and list replies. No connection here.
#pragma once
#include <cstdint>

#include "adapter/arg_codec.h"
#include "saf_context.h"

namespace proxy {

class ContextMirror {
 public:
  SafAppContext* block() const { return block_; }
  // The value that stands for the application handle in every request (0 before SAF_Initialize).
  uint32_t remote_handle() const { return remote_; }

  // Creates the zero-filled block once; false when it cannot be allocated.
  bool ensure_block();
  // Reads a SAF_Initialize reply: the remote handle and the block's address (when `app` is not
  // null), the snapshot, the texts and the user list. The SAF result, or SAF_PROXY_FAILURE with
  // nothing stored when the reply is not readable (a snapshot shorter than 4,280 bytes included).
  SAF_UINT read_initialize(const adapter::ArgList& reply, SAF_HANDLE* app);
  // Frees every text, certificate and name of the block, then the block; forgets the remote handle.
  void release();
  // Reads a SAF_EnumCertificates reply into the caller's list and refreshes the block's user list.
  SAF_UINT read_certificates(const adapter::ArgList& reply, UserCertList* list);
  // Reads a SAF_EnumKeyContainerInfo reply into the caller's list; the block's user list takes the
  // containers (its certificates stay as they were).
  SAF_UINT read_containers(const adapter::ArgList& reply, ContainerInfoList* list);

  // The summaries SAF_EnumCertificatesFree and SAF_EnumKeyContainerInfoFree send (all zero for a
  // null list); lengths count only where the entry's pointer is set.
  static SafListSummary certificate_summary(const UserCertList* list);
  static SafListSummary container_summary(const ContainerInfoList* list);

 private:
  SafAppContext* block_ = nullptr;
  uint32_t remote_ = 0;
};

}  // namespace proxy

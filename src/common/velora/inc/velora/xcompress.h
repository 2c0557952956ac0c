// Compression interface and its xz (LZMA2) implementation.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "velora/xbuffer.h"
#include "velora/xobject.h"

class xcompress : public xobject {
 public:
  ~xcompress() override = default;
  // Into the whole capacity of `out` (never grown); true only when the stream was finished.
  virtual bool compress(const uint8_t* data, uint32_t length, xbuffer& out, uint32_t preset) = 0;
  virtual bool compress(const char* data, uint32_t length, xbuffer& out, uint32_t preset) = 0;
  virtual bool compress(const std::string& input, xbuffer& out, uint32_t preset) = 0;
  // The file forms check the input first, code in constant memory into a new file beside the
  // output and put it in place only when the whole stream was coded: on any failure an existing
  // output stays as it was. The caller's own output in its own folder is replaced whatever its
  // mode and names; in a folder other users may write, the shared-file rules apply.
  virtual bool compress_file(const char* input_path, const char* output_path, uint32_t preset) = 0;
  // Appends to `out`; false when the output would not fit in memory (or in a buffer's 4 GiB).
  virtual bool decompress(const xbuffer& input, xbuffer& out) = 0;
  virtual bool decompress_file(const char* input_path, const char* output_path) = 0;
};

class xz_compress : public xcompress {
 public:
  bool compress(const uint8_t* data, uint32_t length, xbuffer& out, uint32_t preset) override;
  bool compress(const char* data, uint32_t length, xbuffer& out, uint32_t preset) override;
  bool compress(const std::string& input, xbuffer& out, uint32_t preset) override;
  bool compress_file(const char* input_path, const char* output_path, uint32_t preset) override;
  bool decompress(const xbuffer& input, xbuffer& out) override;
  bool decompress_file(const char* input_path, const char* output_path) override;
};

std::shared_ptr<xcompress> xcompress_create();

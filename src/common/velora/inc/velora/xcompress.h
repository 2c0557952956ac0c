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
  // The file forms check the input first and put the output in place only when the whole stream
  // was coded (a new file renamed over it): on any failure an existing output stays as it was.
  virtual bool compress_file(const char* input_path, const char* output_path, uint32_t preset) = 0;
  // Appends to `out`.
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

// xz compression with liblzma.
#include "velora/xcompress.h"

#include <fcntl.h>
#include <lzma.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "velora/xlog.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace {

// The size of each input and output block, both for the file loop and when decompressing from
// memory.
constexpr size_t kBlock = 4096;

// Ends the stream on every way out.
struct lzma_scope {
  // LZMA_STREAM_INIT lets lzma_end run even when encoder or decoder setup failed.
  lzma_stream s = LZMA_STREAM_INIT;
  ~lzma_scope() { lzma_end(&s); }
};

// Closes the input on every way out.
struct input_file {
  FILE* f = nullptr;
  ~input_file() {
    if (f) fclose(f);
  }
};

// The file loop shared by compression and decompression: each output block goes to `out`.
bool code_file(lzma_stream* s, FILE* in, winport::replacement_file& out, const char* output_path, const char* who) {
  // Both blocks live on the stack, and output is written out block by block, so memory use does
  // not grow with the file size.
  uint8_t inbuf[kBlock], outbuf[kBlock];
  lzma_action action = LZMA_RUN;
  s->next_in = nullptr;
  s->avail_in = 0;
  s->next_out = outbuf;
  s->avail_out = sizeof(outbuf);
  for (;;) {
    // A new input block is read only after the coder has used up the last one and the end has not
    // been reached.
    if (s->avail_in == 0 && action == LZMA_RUN) {
      s->next_in = inbuf;
      s->avail_in = fread(inbuf, 1, sizeof(inbuf), in);
      if (ferror(in)) {
        XLOG_ERROR("%s->fread %s\n", who, strerror(errno));
        return false;
      }
      // At end of file the action becomes LZMA_FINISH, and the coder is then driven until it
      // reports the end of the stream.
      if (feof(in)) action = LZMA_FINISH;
    }
    lzma_ret rc = lzma_code(s, action);
    // The output block is flushed when it is full or at the end of the stream, which also writes a
    // final block that is only partly filled.
    if (s->avail_out == 0 || rc == LZMA_STREAM_END) {
      std::string why;
      if (!out.write(outbuf, sizeof(outbuf) - s->avail_out, &why)) {
        XLOG_ERROR("%s->fwrite %s %s\n", who, output_path, why.c_str());
        return false;
      }
      s->next_out = outbuf;
      s->avail_out = sizeof(outbuf);
    }
    // The end is checked after the flush so that the last output reaches the file.
    if (rc == LZMA_STREAM_END) return true;
    if (rc != LZMA_OK) {
      XLOG_ERROR("%s->lzma_code %u\n", who, (unsigned)rc);
      return false;
    }
  }
}

// The input is checked first: without it the output is not touched. The output is written beside
// the file and then put in its place, so a failure part way leaves an existing output as it was.
bool code_files(lzma_stream* s, const char* input_path, const char* output_path, const char* who) {
  if (!input_path || !output_path) return false;
  // Narrow paths are in the ANSI code page.
  input_file in{fopen(winport::open_place(winport::path_from_acp(input_path), O_RDONLY).c_str(), "rb")};
  if (!in.f) return false;
  winport::replacement_file out;
  std::string why;
  if (!out.open(winport::path_from_acp(output_path), 0644, winport::replace_rule::output, &why)) {
    XLOG_ERROR("%s->write %s %s\n", who, output_path, why.c_str());
    return false;
  }
  // On failure `out` is dropped without commit, so an output file that already exists is left as
  // it was.
  if (!code_file(s, in.f, out, output_path, who)) return false;
  if (out.commit(&why)) return true;
  XLOG_ERROR("%s->write %s %s\n", who, output_path, why.c_str());
  return false;
}

}  // namespace

bool xz_compress::compress(const uint8_t* data, uint32_t length, xbuffer& out, uint32_t preset) {
  return compress(reinterpret_cast<const char*>(data), length, out, preset);
}

bool xz_compress::compress(const char* data, uint32_t length, xbuffer& out, uint32_t preset) {
  lzma_scope z;
  // Each block is closed with a CRC64 check; the preset is passed as given and an invalid one
  // fails here.
  lzma_ret rc = lzma_easy_encoder(&z.s, preset, LZMA_CHECK_CRC64);
  if (rc != LZMA_OK) {
    XLOG_ERROR("xz_compress::compress->lzma_easy_encoder %u\n", (unsigned)rc);
    return false;
  }
  z.s.next_in = reinterpret_cast<const uint8_t*>(data);
  z.s.avail_in = length;
  // The output is written straight into `out`'s existing capacity, so the caller must size it
  // beforehand; the buffer is never grown.
  z.s.next_out = out.data();
  z.s.avail_out = out.capacity();
  rc = lzma_code(&z.s, LZMA_FINISH);
  if (rc == LZMA_STREAM_END) {
    // The length becomes the number of bytes written, e.g. a capacity of 4096 with 3000 left
    // unused gives 1096.
    out.set_length(out.capacity() - (uint32_t)z.s.avail_out);
    return true;
  }
  // With all input given and LZMA_FINISH, LZMA_OK or LZMA_BUF_ERROR means the coder still had
  // output and no room left for it.
  if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) {
    XLOG_ERROR("xz_compress::compress->lzma_code buffer size not enough\n");
    return false;
  }
  XLOG_ERROR("xz_compress::compress->lzma_code %u\n", (unsigned)rc);
  return false;
}

bool xz_compress::compress(const std::string& input, xbuffer& out, uint32_t preset) {
  return compress(input.data(), (uint32_t)input.size(), out, preset);
}

bool xz_compress::compress_file(const char* input_path, const char* output_path, uint32_t preset) {
  lzma_scope z;
  lzma_ret rc = lzma_easy_encoder(&z.s, preset, LZMA_CHECK_CRC64);
  if (rc != LZMA_OK) {
    XLOG_ERROR("xz_compress::compress->lzma_easy_encoder %u\n", (unsigned)rc);
    return false;
  }
  return code_files(&z.s, input_path, output_path, "xz_compress::compress");
}

bool xz_compress::decompress(const xbuffer& input, xbuffer& out) {
  lzma_scope z;
  // There is no memory limit, and LZMA_CONCATENATED decodes several .xz streams placed one after
  // another.
  lzma_ret rc = lzma_stream_decoder(&z.s, UINT64_MAX, LZMA_CONCATENATED);
  if (rc != LZMA_OK) {
    XLOG_ERROR("xz_compress::decompress->lzma_stream_decoder %u\n", (unsigned)rc);
    return false;
  }
  uint8_t outbuf[kBlock];
  const uint8_t* next = input.data();
  // The decoded data is appended to whatever `out` already holds.
  uint32_t left = input.length();
  lzma_action action = LZMA_RUN;
  z.s.next_out = outbuf;
  z.s.avail_out = sizeof(outbuf);
  for (;;) {
    if (z.s.avail_in == 0 && action == LZMA_RUN) {
      size_t piece = left < kBlock ? left : kBlock;
      z.s.next_in = next;
      z.s.avail_in = piece;
      next += piece;
      left -= (uint32_t)piece;
      // Input is fed in blocks, and a block shorter than kBlock marks the end: 10000 bytes go in
      // as 4096, 4096 and 1808 with FINISH; 8192 bytes end with an empty third block.
      if (piece < kBlock) action = LZMA_FINISH;
    }
    rc = lzma_code(&z.s, action);
    if (z.s.avail_out == 0 || rc == LZMA_STREAM_END) {
      const uint32_t produced = (uint32_t)(sizeof(outbuf) - z.s.avail_out);
      const uint32_t had = out.length();
      // A buffer holds at most 4 GiB; an area that cannot be had leaves the output as it was.
      if (produced > UINT32_MAX - had || (out.append(outbuf, produced), out.length() != had + produced)) {
        XLOG_ERROR("xz_compress::decompress->output too large for memory\n");
        return false;
      }
      z.s.next_out = outbuf;
      z.s.avail_out = sizeof(outbuf);
    }
    // With LZMA_CONCATENATED, the end of the stream is reported only after FINISH, once all input
    // has been read.
    if (rc == LZMA_STREAM_END) return true;
    if (rc != LZMA_OK) {
      XLOG_ERROR("xz_compress::decompress->lzma_code %u\n", (unsigned)rc);
      return false;
    }
  }
}

bool xz_compress::decompress_file(const char* input_path, const char* output_path) {
  lzma_scope z;
  lzma_ret rc = lzma_stream_decoder(&z.s, UINT64_MAX, LZMA_CONCATENATED);
  if (rc != LZMA_OK) {
    XLOG_ERROR("xz_compress::decompress->lzma_stream_decoder %u\n", (unsigned)rc);
    return false;
  }
  return code_files(&z.s, input_path, output_path, "xz_compress::decompress");
}

// The xz coder is handed out through the xcompress interface.
std::shared_ptr<xcompress> xcompress_create() { return velora::make_object<xcompress, xz_compress>(); }

// xz compression with liblzma.
#include "velora/xcompress.h"

#include <lzma.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "velora/xlog.h"
#include "winport/fs.h"

namespace {

constexpr size_t kBlock = 4096;

// Ends the stream on every way out.
struct lzma_scope {
  lzma_stream s = LZMA_STREAM_INIT;
  ~lzma_scope() { lzma_end(&s); }
};

// The input, and the output written under a new name beside it: `commit` renames it over the
// output once the whole stream is written; otherwise it is removed and the output stays as it was.
struct file_pair {
  FILE* in = nullptr;
  FILE* out = nullptr;
  std::string temp, target;
  bool commit(const char* who) {
    bool ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
    ok = fclose(out) == 0 && ok;
    out = nullptr;
    if (ok && rename(temp.c_str(), target.c_str()) == 0) {
      temp.clear();
      return true;
    }
    XLOG_ERROR("%s->write %s %s\n", who, target.c_str(), strerror(errno));
    return false;
  }
  ~file_pair() {
    if (in) fclose(in);
    if (out) fclose(out);
    if (!temp.empty()) unlink(temp.c_str());
  }
};

// The file loop shared by compression and decompression.
bool code_files(lzma_stream* s, FILE* in, FILE* out, const char* who) {
  uint8_t inbuf[kBlock], outbuf[kBlock];
  lzma_action action = LZMA_RUN;
  s->next_in = nullptr;
  s->avail_in = 0;
  s->next_out = outbuf;
  s->avail_out = sizeof(outbuf);
  for (;;) {
    if (s->avail_in == 0 && action == LZMA_RUN) {
      s->next_in = inbuf;
      s->avail_in = fread(inbuf, 1, sizeof(inbuf), in);
      if (ferror(in)) {
        XLOG_ERROR("%s->fread %s\n", who, strerror(errno));
        return false;
      }
      if (feof(in)) action = LZMA_FINISH;
    }
    lzma_ret rc = lzma_code(s, action);
    if (s->avail_out == 0 || rc == LZMA_STREAM_END) {
      size_t n = sizeof(outbuf) - s->avail_out;
      if (fwrite(outbuf, 1, n, out) != n) {
        XLOG_ERROR("%s->fwrite %s\n", who, strerror(errno));
        return false;
      }
      s->next_out = outbuf;
      s->avail_out = sizeof(outbuf);
    }
    if (rc == LZMA_STREAM_END) return true;
    if (rc != LZMA_OK) {
      XLOG_ERROR("%s->lzma_code %u\n", who, (unsigned)rc);
      return false;
    }
  }
}

// The input first: without it the output is not touched. The new file is made with O_EXCL under
// a name of this process, never through a link.
bool open_pair(file_pair& f, const char* input_path, const char* output_path) {
  if (!input_path || !output_path) return false;
  // Narrow paths are in the ANSI code page.
  f.in = fopen(winport::path_from_acp(input_path).c_str(), "rb");
  if (!f.in) return false;
  f.target = winport::path_from_acp(output_path);
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 16 && !f.out; ++attempt) {
    std::string temp = f.target + "." + std::to_string(getpid()) + "." + std::to_string(serial++) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    f.temp = temp;
    f.out = fdopen(fd, "wb");
    if (!f.out) close(fd);
  }
  return f.out != nullptr;
}

}  // namespace

bool xz_compress::compress(const uint8_t* data, uint32_t length, xbuffer& out, uint32_t preset) {
  return compress(reinterpret_cast<const char*>(data), length, out, preset);
}

bool xz_compress::compress(const char* data, uint32_t length, xbuffer& out, uint32_t preset) {
  lzma_scope z;
  lzma_ret rc = lzma_easy_encoder(&z.s, preset, LZMA_CHECK_CRC64);
  if (rc != LZMA_OK) {
    XLOG_ERROR("xz_compress::compress->lzma_easy_encoder %u\n", (unsigned)rc);
    return false;
  }
  z.s.next_in = reinterpret_cast<const uint8_t*>(data);
  z.s.avail_in = length;
  z.s.next_out = out.data();
  z.s.avail_out = out.capacity();
  rc = lzma_code(&z.s, LZMA_FINISH);
  if (rc == LZMA_STREAM_END) {
    out.set_length(out.capacity() - (uint32_t)z.s.avail_out);
    return true;
  }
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
  file_pair f;
  if (!open_pair(f, input_path, output_path)) return false;
  lzma_scope z;
  lzma_ret rc = lzma_easy_encoder(&z.s, preset, LZMA_CHECK_CRC64);
  if (rc != LZMA_OK) {
    XLOG_ERROR("xz_compress::compress->lzma_easy_encoder %u\n", (unsigned)rc);
    return false;
  }
  return code_files(&z.s, f.in, f.out, "xz_compress::compress") && f.commit("xz_compress::compress");
}

bool xz_compress::decompress(const xbuffer& input, xbuffer& out) {
  lzma_scope z;
  lzma_ret rc = lzma_stream_decoder(&z.s, UINT64_MAX, LZMA_CONCATENATED);
  if (rc != LZMA_OK) {
    XLOG_ERROR("xz_compress::decompress->lzma_stream_decoder %u\n", (unsigned)rc);
    return false;
  }
  uint8_t outbuf[kBlock];
  const uint8_t* next = input.data();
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
      if (piece < kBlock) action = LZMA_FINISH;
    }
    rc = lzma_code(&z.s, action);
    if (z.s.avail_out == 0 || rc == LZMA_STREAM_END) {
      out.append(outbuf, (uint32_t)(sizeof(outbuf) - z.s.avail_out));
      z.s.next_out = outbuf;
      z.s.avail_out = sizeof(outbuf);
    }
    if (rc == LZMA_STREAM_END) return true;
    if (rc != LZMA_OK) {
      XLOG_ERROR("xz_compress::decompress->lzma_code %u\n", (unsigned)rc);
      return false;
    }
  }
}

bool xz_compress::decompress_file(const char* input_path, const char* output_path) {
  file_pair f;
  if (!open_pair(f, input_path, output_path)) return false;
  lzma_scope z;
  lzma_ret rc = lzma_stream_decoder(&z.s, UINT64_MAX, LZMA_CONCATENATED);
  if (rc != LZMA_OK) {
    XLOG_ERROR("xz_compress::decompress->lzma_stream_decoder %u\n", (unsigned)rc);
    return false;
  }
  return code_files(&z.s, f.in, f.out, "xz_compress::decompress") && f.commit("xz_compress::decompress");
}

std::shared_ptr<xcompress> xcompress_create() { return velora::make_object<xcompress, xz_compress>(); }

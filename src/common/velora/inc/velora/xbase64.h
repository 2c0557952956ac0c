// Base64 (standard alphabet, '=' padding, no line breaks) over memory, strings and byte buffers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "velora/xbuffer.h"

class _bstr_t;

// Size of the raw encoder's output buffer for n input bytes (text, room for line breaks, terminator).
uint32_t xbase64_encode_size(uint32_t n);
// Allocates (calloc) the encode size of n bytes into *out and returns that size; the caller frees it.
uint32_t xbase64_encode_alloc(uint32_t n, char** out);
// Clears xbase64_encode_size(count) bytes of `out`, then writes the text and its terminator. Returns 0.
int xbase64_encode(uint32_t count, const void* bytes, char* out);

void xbase64_encode(const void* bytes, uint32_t count, std::string& out);
std::string xbase64_encode(const void* bytes, uint32_t count);
void xbase64_encode(const std::string& in, std::string& out);
std::string xbase64_encode(const std::string& in);
void xbase64_encode(const xbuffer& in, std::string& out);
std::string xbase64_encode(const xbuffer& in);

// Bytes needed to decode the text (never less than the decoder writes).
uint32_t xbase64_decode_size(const char* text);
// Allocates (calloc) decoded size + 1 bytes into *out and returns that count; the caller frees it.
uint32_t xbase64_decode_alloc(const char* text, uint8_t** out);
// Decodes into `out` (xbase64_decode_size bytes). True when at least one byte came out; then *out_len
// holds the count, otherwise it is left as it was.
bool xbase64_decode(const char* text, void* out, uint32_t* out_len);

// Decoding into a byte buffer: its capacity is first made at least the text's length; on success the
// buffer's length is the byte count. True when at least one byte came out.
bool xbase64_decode(const char* text, xbuffer& target);
bool xbase64_decode(const std::string& text, xbuffer& target);
// The text is the buffer's bytes up to the first NUL (or its length).
bool xbase64_decode(const xbuffer& text, xbuffer& target);
bool xbase64_decode(const char* text, const std::shared_ptr<xbuffer>& target);
bool xbase64_decode(const std::string& text, const std::shared_ptr<xbuffer>& target);
xbuffer xbase64_decode(const std::string& text);
// A COM string: the capacity is made at least its character count; characters outside ASCII are
// not Base64 and are skipped like any other, and the text ends at its first NUL.
bool xbase64_decode(const _bstr_t& text, xbuffer& target);
bool xbase64_decode(const _bstr_t& text, const std::shared_ptr<xbuffer>& target);

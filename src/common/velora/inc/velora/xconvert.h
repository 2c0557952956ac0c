// Hex texts, full-width/half-width text of code page 936, money in Chinese capitals, file MD5.
#pragma once
#include <cstdint>
#include <string>

#include "velora/xbuffer.h"

namespace velora {
namespace conv {

// Upper-case hex. A length of 0 writes nothing into a caller's buffer.
char* bin2hex(const void* data, uint32_t length, char* out);           // 2n+1 bytes, unspaced
char* bin2hex_spaced(const void* data, uint32_t length, char* out);    // 3n+1 bytes, "%02X "
wchar_t* bin2hex(const void* data, uint32_t length, wchar_t* out, bool with_spaces);
std::string bin2hex(const xbuffer& data);                              // spaced
std::string bin2hex(const void* data, uint32_t length);                // spaced
void bin2hex(const void* data, uint32_t length, std::string& out);     // spaced
std::wstring bin2hex_w(const xbuffer& data);                           // unspaced
std::wstring bin2hex_w(const void* data, uint32_t length);             // unspaced
void bin2hex_w(const void* data, uint32_t length, std::wstring& out, bool with_spaces);

// Decoders; no validation of the characters.
uint8_t hex2byte(const char* pair);
uint32_t hex2bin(const char* text, uint8_t* out);
uint32_t hex2bin(const wchar_t* text, uint8_t* out);

// Half-width <-> full-width text of code page 936.
void half2full(const char* text, uint32_t length, std::string& out);
std::string half2full(const char* text, uint32_t length);
void half2full(const wchar_t* text, uint32_t length, std::wstring& out);
std::wstring half2full(const wchar_t* text, uint32_t length);
void full2half(const char* text, uint32_t length, std::string& out);
std::string full2half(const char* text, uint32_t length);
void full2half(const wchar_t* text, uint32_t length, std::wstring& out);
std::wstring full2half(const wchar_t* text, uint32_t length);

// An amount of money in Chinese capital numerals; throws velora::exception (category 30) when negative.
std::wstring money2caps(double amount);

// MD5 text of a file read in blocks: 0, -29 null argument, -30 block size 0, -23 the file does not open.
int file_md5(const char* path, uint32_t block_size, char* out);  // out: 33 bytes

}  // namespace conv
}  // namespace velora

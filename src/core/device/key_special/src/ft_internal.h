// Pieces of the FT command library: its MAC state and keys, its log writer, and the HID side.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "winport/device.h"

namespace ft {

// Command MAC state of the library: keys from the setting (built-in values as defaults).
struct mac_keys {
  std::array<uint8_t, 16> mac;
  std::array<uint8_t, 8> chain0;
};
mac_keys builtin_keys();
// "<common app data>/TAVI/tavi_ft_command_sm2_keys.ini", section [transport]: MacKey (32 hex
// digits), InitialChain (16); missing or malformed entries keep the built-in value. Never logged.
std::string keys_setting_path();
mac_keys load_keys(const std::string& path);

struct mac_state {
  mac_keys keys;
  std::array<uint8_t, 8> chain;
  std::array<uint8_t, 8> transcode{};
};
// Loaded from the setting on first use.
mac_state& state();

// Log writer: "[LVL][yyyy-mm-dd hh:mm:ss][FTDevice][line] message" appended to the log file.
enum level : unsigned { info = 1, warning = 2, error = 3 };
std::string log_path();
void log_line(unsigned level, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define FT_LOG(level, ...) ::ft::log_line(level, __LINE__, __VA_ARGS__)

// HID: tokens of vendor 0x096E with product 0x0319 or 0x0321 (paths in enumeration order); 0, -10
// when the interfaces cannot be listed, -20 out of memory.
int hid_list(std::vector<std::string>& paths);
// Opens a path with 65-byte report lengths; INVALID_HANDLE_VALUE otherwise.
HANDLE hid_open(const std::string& path);
// One command over interrupt reports with the 6A 81 retries and the 61 xx follow-up; the reply
// (status word included) must fit `capacity` bytes. 0, or the exchange's error code.
constexpr int kReplyRefused = -4;
int hid_exchange(HANDLE h, const uint8_t* cmd, size_t n, std::vector<uint8_t>& reply, size_t capacity);

}  // namespace ft

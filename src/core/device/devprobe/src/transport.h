// devprobe's HID connection to the present key: one per process, shared by every caller, and
// every exchange serialised across processes by the mutex "Global\USBKEY_MUTEX_VARIABLE_LOCK".
#pragma once
#include <cstddef>
#include <cstdint>

#include "cmdmac.h"
#include "winport/types.h"

namespace devprobe {

// Exchange error for a reply whose frames do not fit (refused by the reassembly checks).
constexpr int kReplyRefused = -8;
// Exchange error for a key that sent nothing of its reply for keywire::kReplySilence.
constexpr int kNoAnswer = -9;
// How long an open, a transmit or a close waits for the device mutex. Every user may take it (its
// DACL is NULL), so the wait is bounded; a legitimate holder keeps it for one exchange.
constexpr DWORD kDeviceMutexMs = 5000;

int hid_open();
int hid_close();
// Whether this thread's last wait for the device mutex ran out (an open then fails with -13, a
// transmit with -1).
bool mutex_was_busy();
// Sends the APDU of `cmd_len` bytes (room for the MAC included) and receives the reply of at most
// `reply_capacity` bytes. 0 when a reply was received; else the exchange's error.
int hid_transmit(size_t cmd_len, uint8_t* cmd, size_t* reply_len, uint8_t* reply, size_t reply_capacity);
// 1 feature reports, 2 interrupt reports.
int hid_mode();
int hid_open_count();
// Command-MAC state of this library.
mac_state& mac();
// Reloads the keys from their setting and resets the chaining value.
void reload_mac_keys();

}  // namespace devprobe

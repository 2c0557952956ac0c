// Stand-ins around the adapter service's dispatcher, for its tests and its fuzzer: a SAF library
// that answers every row by its parameter codes and records what it was given, and a session that
// records the frames sent on it instead of writing to a socket.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch.h"
#include "saf_context.h"
#include "velora/xnetwork.h"

namespace service_test {

// What the library saw of one call and what it wrote, one text per parameter (empty where a code
// has nothing to show): inputs as their bytes or decimal values, outputs likewise.
struct EchoCall {
  uint16_t api_type = 0;
  std::vector<std::string> in;
  std::vector<std::string> out;
};

// Answers a row by its codes: inputs are recorded; output buffers get "o<param>:" and filler, as
// many bytes as they hold (6 + param wanted; a null buffer asks for that length), counts and values
// become seed + 1 (1000 + param for a p), handles 0x5000 + param (h) and 0x6000 + param (g), in/out
// bytes have their case swapped, the device record gets a label, a list to fill two entries.
// SAF_Initialize hands out the library's own context. `rv` is every call's result unless `hook`
// answers first (a hook that returns a value other than ~0u takes the call).
class EchoLibrary : public adapter_service::SafLibrary {
 public:
  EchoLibrary();
  SAF_UINT call(const adapter::CallRow& row, const adapter::Slot* args) override;

  SAF_UINT rv = 0;
  std::function<SAF_UINT(const adapter::CallRow&, const adapter::Slot*)> hook;
  std::vector<EchoCall> calls;
  SafAppContext context;

 private:
  std::vector<std::string> texts_;
  std::vector<std::string> certificates_;
};

// A session whose sends are recorded frames; every other operation does nothing.
class RecordingSession : public xtcp_session {
 public:
  struct Sent {
    uint16_t type;
    std::vector<uint8_t> body;
  };
  std::vector<Sent> sent;

  void set_message_handler(xtcp_message_handler) override {}
  void set_event_handler(xtcp_event_handler) override {}
  void set_socket(SOCKET) override {}
  SOCKET get_socket() const override { return INVALID_SOCKET; }
  bool connect(const char*, uint16_t) override { return false; }
  void start() override {}
  void close() override {}
  void set_remote_address(const char*) override {}
  void set_remote_port(uint16_t) override {}
  void set_id(uint32_t) override {}
  void set_read_buffer_size(size_t) override {}
  bool set_recv_buffer(int) override { return true; }
  bool set_send_buffer(int) override { return true; }
  void set_mode(int) override {}
  void set_user_data(void*) override {}
  void set_receive_thread(bool) override {}
  void set_recv_timeout(int) override {}
  void set_connect_timeout(int) override {}
  void set_send_timeout(int) override {}
  const std::string& get_remote_address() const override { return address_; }
  uint16_t get_remote_port() const override { return 0; }
  uint32_t get_id() const override { return 1; }
  void* get_user_data() const override { return nullptr; }
  int get_state() const override { return XTCP_STATE_RECEIVING; }
  bool send_message(uint16_t type, const char* text) override;
  bool send_message(uint16_t type, const std::string& bytes) override;
  bool send_message(uint16_t type, const xbuffer& buffer) override;
  bool send_message(uint16_t type, const void* data, uint32_t length) override;
  bool send_raw(const char*) override { return false; }
  bool send_raw(const std::string&) override { return false; }
  bool send_raw(const xbuffer&) override { return false; }
  bool send_raw(const void*, int) override { return false; }
  bool request(uint16_t, const void*, uint32_t, uint16_t*, xbuffer&, uint32_t) override { return true; }
  void set_max_body(uint32_t) override {}

 private:
  std::string address_ = "127.0.0.1";
};

}  // namespace service_test

// The client's end of the road through a key's server: whether a process takes it, and one
// connection that sends a row's inputs and reads its outputs (vkey/wire.h).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "vkey/wire.h"

namespace vkey::detail {

// Whether this process cannot open the key's store (another user's, out of its reach): it then
// reaches the key through the key's server. False for a name that is not a key's id.
bool out_of_reach(const std::string& id);

// One connection to a key's server. Calls run one at a time; once the connection is cut (the
// server refused this user, ended, or the key went), every call answers k_no_key.
class link {
 public:
  // Connects to the server of the key `id` that the device hub lists, in the insertion `gen` (any
  // when 0): a server running as the user whose store it is. Null when none serves this process.
  static std::unique_ptr<link> open(const std::string& id, uint64_t gen);
  explicit link(int fd) : fd_(fd) {}
  ~link();
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  // Runs the row: its inputs, then its outputs (assigned when an answer came), as the row lists
  // them; the operation's result.
  template <class Row, class... A>
  int call(A&&... args) {
    constexpr size_t nin = std::tuple_size_v<typename Row::in>, nout = std::tuple_size_v<typename Row::out>;
    static_assert(sizeof...(A) == nin + nout, "a call passes the row's inputs and outputs");
    auto all = std::forward_as_tuple(args...);
    wire::writer w;
    put_inputs<Row>(w, all, std::make_index_sequence<nin>());
    if (w.out.size() > wire::max_message) {
      wire::wipe(w.out);
      return k_bad_data;
    }
    bytes answer;
    typename Row::out out;
    int32_t result = k_no_key;
    const bool ok = exchange(w.out, answer) && wire::get_answer<Row>(answer, result, out);
    wire::wipe(answer);
    if (!ok) {
      cut();
      return k_no_key;
    }
    assign_outputs<nin>(all, out, std::make_index_sequence<nout>());
    return result;
  }

 private:
  template <class Row, class All, size_t... I>
  static void put_inputs(wire::writer& w, All& all, std::index_sequence<I...>) {
    wire::put_request<Row>(w, std::get<I>(all)...);
  }
  template <size_t N, class All, class Out, size_t... O>
  static void assign_outputs(All& all, Out& out, std::index_sequence<O...>) {
    ((std::get<N + O>(all) = std::move(std::get<O>(out))), ...);
  }
  // Sends one request (then wiped) and reads its answer; false once the connection is cut.
  bool exchange(bytes& request, bytes& answer);
  void cut();

  std::mutex lock_;
  int fd_ = -1;
};

// load_key through the key's server.
int remote_load(const std::string& id, key_info& out);

}  // namespace vkey::detail

// tavi_sof_runner: a program linked against libtavi_sof_client.so that makes the SOF calls its
// standard input names, one per line, and answers each on its standard output. Tests and the
// benchmark start it with the library path of the road they want (tests/fixtures/include/sof_runner.h).
//
// Request: [time] NAME ARG...   ARG: "-" null, "s:HEX" text (a NUL is added), "x:HEX" bytes,
//          "u:N" a value, "o:N" an output buffer of N bytes, "b:N" the same holding bytes rather
//          than text, "p:N" an in/out length holding N.
// Reply:   "rv=XXXXXXXX" and one field per "o:", "b:" and "p:" argument: an output buffer as hex
//          (cut at the value of the length that follows it; else "o:" at its first NUL and "b:"
//          whole; "." when empty), a length as its value;
//          with "time", " ns=N cpu=N" for the call alone (wall and process CPU nanoseconds);
//          "time xK NAME ARG..." makes the call K times (each with the lengths as given) and
//          answers the last call's outputs with the totals.
// Threads: "start N NAME ARG..." answers "rv=00000000" at once and has N threads make the call
//          again and again, each with its own arguments (the lengths as given at every call),
//          until "stop", which answers "rv=00000000" and one field per call made, thread after
//          thread: the call's result in hex, ":", and its first output field as above.
//          "made" answers "rv=00000000 N": the calls of those threads that succeeded so far.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tavi_sof_client/sof_api.h"
#include "test_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;

// One argument as parsed, and what it prints after the call.
struct Slot {
  bool null = false;
  bool output = false;  // an output buffer
  bool binary = false;  // an output buffer of bytes, shown whole when no length follows it
  bool length = false;  // an in/out length
  bytes data;
  SOF_UINT value = 0;
};

Slot parse(const std::string& token) {
  Slot s;
  if (token == "-") {
    s.null = true;
    return s;
  }
  const std::string kind = token.substr(0, 2), rest = token.substr(2);
  if (kind == "s:") s.data = test_bytes::from_hex(rest), s.data.push_back(0);
  else if (kind == "x:") s.data = test_bytes::from_hex(rest);
  else if (kind == "u:") s.value = SOF_UINT(std::stoul(rest));
  else if (kind == "o:") s.output = true, s.data.assign(std::stoul(rest), 0);
  else if (kind == "b:") s.output = s.binary = true, s.data.assign(std::stoul(rest), 0);
  else if (kind == "p:") s.length = true, s.value = SOF_UINT(std::stoul(rest));
  else throw std::runtime_error("bad argument " + token);
  return s;
}

template <class T>
T bind(Slot& s) {
  if constexpr (std::is_same_v<T, SOF_UINT>) {
    return s.value;
  } else if constexpr (std::is_same_v<T, SOF_UINT*>) {
    return s.null ? nullptr : &s.value;
  } else {
    using U = std::remove_pointer_t<T>;
    if (s.null) return nullptr;
    // an empty input still gets a real (non-null) pointer
    if (s.data.empty()) s.data.reserve(1);
    return reinterpret_cast<T>(const_cast<std::remove_const_t<U>*>(reinterpret_cast<const U*>(s.data.data())));
  }
}

template <class... A, size_t... I>
SOF_UINT apply(SOF_UINT (*fn)(A...), std::vector<Slot>& slots, std::index_sequence<I...>) {
  return fn(bind<A>(slots[I])...);
}

std::string reply(SOF_UINT rv, const std::vector<Slot>& slots) {
  char head[16];
  std::snprintf(head, sizeof head, "rv=%08X", rv);
  std::string out = head;
  for (size_t i = 0; i < slots.size(); ++i) {
    const Slot& s = slots[i];
    if (s.length) out += " " + std::to_string(s.value);
    if (!s.output) continue;
    size_t n = s.data.size();
    if (i + 1 < slots.size() && slots[i + 1].length && !slots[i + 1].null) n = std::min<size_t>(n, slots[i + 1].value);
    else if (!s.binary) n = strnlen(reinterpret_cast<const char*>(s.data.data()), n);
    out += " " + (n ? test_bytes::to_hex(s.data.data(), n) : std::string("."));
  }
  return out;
}

// The result and the first output field of one call, as "start" collects them.
std::string call_word(SOF_UINT rv, const std::vector<Slot>& slots) {
  const std::string line = reply(rv, slots);  // "rv=XXXXXXXX field field ..."
  const size_t field = line.find(' ');
  if (field == std::string::npos) return line.substr(3, 8) + ":.";
  return line.substr(3, 8) + ":" + line.substr(field + 1, line.find(' ', field + 1) - field - 1);
}

using Invoker = std::function<std::string(std::vector<Slot>&, bool, unsigned)>;
// One call with the slots as they are (as many as `arguments`, which its user checks): its result.
struct Caller {
  size_t arguments;
  std::function<SOF_UINT(std::vector<Slot>&)> call;
};

int64_t cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

template <class... A>
Invoker invoker(SOF_UINT (*fn)(A...)) {
  return [fn](std::vector<Slot>& slots, bool timed, unsigned times) {
    if (slots.size() != sizeof...(A)) throw std::runtime_error("wrong argument count");
    std::vector<SOF_UINT> lengths;
    for (const Slot& s : slots) lengths.push_back(s.value);
    int64_t ns = 0, cpu = 0;
    SOF_UINT rv = 0;
    for (unsigned i = 0; i < times; ++i) {
      for (size_t j = 0; j < slots.size(); ++j)
        if (slots[j].length) slots[j].value = lengths[j];
      const int64_t cpu0 = cpu_ns();
      auto start = std::chrono::steady_clock::now();
      rv = apply(fn, slots, std::index_sequence_for<A...>{});
      ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      cpu += cpu_ns() - cpu0;
    }
    std::string out = reply(rv, slots);
    if (timed) out += " ns=" + std::to_string(ns) + " cpu=" + std::to_string(cpu);
    return out;
  };
}

template <class... A>
Caller caller(SOF_UINT (*fn)(A...)) {
  return {sizeof...(A),
          [fn](std::vector<Slot>& slots) -> SOF_UINT { return apply(fn, slots, std::index_sequence_for<A...>{}); }};
}

const std::map<std::string, Invoker>& functions() {
  static const std::map<std::string, Invoker> table = {
#define SOF_ROW(name, parameters, arguments) {#name, invoker(&name)},
      SOF_EXPORTS(SOF_ROW)
#undef SOF_ROW
  };
  return table;
}

const std::map<std::string, Caller>& callers() {
  static const std::map<std::string, Caller> table = {
#define SOF_ROW(name, parameters, arguments) {#name, caller(&name)},
      SOF_EXPORTS(SOF_ROW)
#undef SOF_ROW
  };
  return table;
}

// The threads of "start": each repeats its call until told to stop and keeps what each call gave.
// What is wrong with a request is refused here, before any thread runs: a thread has no one to
// answer to.
class Repeaters {
 public:
  void start(unsigned n, const Caller& call, const std::vector<Slot>& slots) {
    if (!threads_.empty()) throw std::runtime_error("already started");
    if (slots.size() != call.arguments) throw std::runtime_error("wrong argument count");
    stop_ = false;
    made_ = 0;
    words_.assign(n, {});
    for (unsigned t = 0; t < n; ++t) {
      threads_.emplace_back([this, t, call, slots] {
        std::vector<Slot> mine = slots;
        while (!stop_.load()) {
          for (size_t j = 0; j < mine.size(); ++j)
            if (mine[j].length) mine[j].value = slots[j].value;
          SOF_UINT rv = call.call(mine);
          words_[t].push_back(call_word(rv, mine));
          if (rv == 0) ++made_;
        }
      });
    }
  }
  std::string stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::string out = "rv=00000000";
    for (const auto& words : words_)
      for (const auto& w : words) out += " " + w;
    words_.clear();
    return out;
  }
  size_t made() const { return made_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> made_{0};
  std::vector<std::thread> threads_;
  std::vector<std::vector<std::string>> words_;
};

}  // namespace

int main() {
  std::string line;
  Repeaters repeaters;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string name, token;
    in >> name;
    if (name.empty()) continue;
    if (name == "quit") break;
    if (name == "stop") {
      std::cout << repeaters.stop() << std::endl;
      continue;
    }
    if (name == "made") {
      std::cout << "rv=00000000 " << repeaters.made() << std::endl;
      continue;
    }
    if (name == "start") {
      std::string out = "rv=00000000";
      try {
        unsigned n = 0;
        in >> n >> name;
        auto it = callers().find(name);
        if (it == callers().end()) throw std::runtime_error("unknown function " + name);
        std::vector<Slot> slots;
        while (in >> token) slots.push_back(parse(token));
        repeaters.start(n, it->second, slots);
      } catch (const std::exception& e) {
        out = std::string("error ") + e.what();
      }
      std::cout << out << std::endl;
      continue;
    }
    bool timed = name == "time";
    unsigned times = 1;
    if (timed) in >> name;
    std::string out;
    try {
      if (timed && name.size() > 1 && name[0] == 'x') {
        times = unsigned(std::stoul(name.substr(1)));
        in >> name;
      }
      auto it = functions().find(name);
      if (it == functions().end()) throw std::runtime_error("unknown function " + name);
      std::vector<Slot> slots;
      while (in >> token) slots.push_back(parse(token));
      out = it->second(slots, timed, times);
    } catch (const std::exception& e) {
      out = std::string("error ") + e.what();
    }
    std::cout << out << std::endl;
  }
  return 0;
}

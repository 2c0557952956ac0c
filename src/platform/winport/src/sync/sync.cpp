// Mutexes, events and semaphores in shared memory, and the security-descriptor calls.
#include <linux/futex.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "named.h"
#include "remote.h"
#include "served.h"
#include "winport/sync.h"

namespace winport {
namespace detail {
namespace {

// A Windows mutex: a robust, recursive, process-shared pthread mutex. Ownership and recursion are
// the pthread mutex's own; a holder that dies leaves EOWNERDEAD for the next one (abandonment).
struct mutex_block {
  pthread_mutex_t m;
};
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0 && sizeof(pthread_mutex_t::__data.__lock) == 4,
              "the robust mutex's lock word");

// Waiters of an auto-reset event queue in slots, so that each SetEvent releases exactly one of
// them. A waiting thread holds its slot's robust lock; when that thread dies the kernel marks the
// lock at once (before the process is reaped), so a dead waiter is told from a live one by a
// try-lock, without a system call.
constexpr int kEventSlots = 60;
struct event_slot {
  pthread_mutex_t held;
  uint32_t state;  // 0 free, 1 waiting, 2 released
  uint32_t pad;
  uint64_t ticket;
};
struct event_block {
  pthread_mutex_t lock;
  uint32_t seq;  // futex word: bumped on every change
  uint32_t manual;
  uint32_t signalled;
  uint32_t generation;  // SetEvent count (manual reset)
  uint64_t next_ticket;
  event_slot slots[kEventSlots];
};

struct semaphore_block {
  pthread_mutex_t lock;
  uint32_t seq;
  int32_t count;
  int32_t maximum;
};

// What the object server did for a remote call whose answer may not have gone out (a set, a
// release, a wait that took a signal): a serving process that ends between the two leaves it here,
// with the object, so that the call sent again to the next one is answered from it instead of being
// done twice or losing what it took. A record lasts until its answer is out: a call that finds none
// free does nothing until one frees, and no record is ever written over.
struct op_record {
  uint64_t caller;
  uint64_t op;
  uint64_t until;  // when its caller gives up (CLOCK_MONOTONIC ns; 0: never)
  uint32_t uid;
  uint32_t state;  // 0: free; else kRecordDone or kRecordAnswering, with kRecord* flags
  uint32_t result;
  int32_t extra;
};
enum : uint32_t {
  kRecordDone = 1,       // done, its answer not yet sent
  kRecordAnswering = 2,  // a retry is being answered from it: what it did is that retry's now
  kRecordStages = 3,
  kRecordTake = 4,       // a wait's take: goes back when its record goes with no answer sent
  kRecordSent = 8,       // its answer is going out
  kRecordLimited = 16,   // of a user who shares half the records with the other such users
  kRecordEarlier = 32,   // left by an earlier serving process, not yet sent again
};
constexpr int kOpRecords = 13;
struct op_records {
  pthread_mutex_t lock;  // taken inside the object's own lock, never around it
  uint32_t epoch;        // the serving process that last looked at them
  uint32_t wanted;       // a call waits for a record
  uint32_t freed;        // futex word: bumped when a record frees while one is wanted
  uint32_t pad;
  op_record r[kOpRecords];
};
constexpr size_t kRecordsOffset = 4096 - sizeof(op_records);  // in the control page, after every kind's block
static_assert(kRecordsOffset % 8 == 0, "the records are aligned");
static_assert(kBlockOffset + sizeof(event_block) <= kRecordsOffset, "event block fits before the records");

// The serving process's own number, and when it started: a record of another number was left by
// an earlier one, whose callers send their calls again within the answer bound of its end.
uint32_t g_epoch = 0;
uint64_t g_started_ns = 0;
constexpr uint64_t kRetryNs = 10000000000ull;  // the callers' answer bound

op_records* records_of_block(void* block) {
  return reinterpret_cast<op_records*>(static_cast<char*>(block) - kBlockOffset + kRecordsOffset);
}

void init_records(void* block) {
  op_records* r = records_of_block(block);
  std::memset(r, 0, sizeof *r);
  init_shared_mutex(&r->lock, false);
}

// Under the records' lock: what an earlier serving process left is marked so once this one looks.
void adopt(op_records* rs) {
  if (rs->epoch == g_epoch) return;
  for (auto& r : rs->r)
    if (r.state) r.state |= kRecordEarlier;
  rs->epoch = g_epoch;
  rs->wanted = 0;
}

// When a record an earlier serving process left may go: once its call can no longer be sent
// again, its caller's time or the callers' answer bound after this process's start, whichever
// passes first, whatever time the caller named (a take goes back with it, and a wait sent again
// later waits again).
uint64_t expiry(const op_record& r) {
  const uint64_t bound = g_started_ns + kRetryNs;
  return r.until == 0 ? bound : std::min(r.until, bound);
}

// Under the records' lock: frees `r`; true when a waiter for a record must be woken.
bool free_record(op_records* rs, op_record& r) {
  r.state = 0;
  if (!rs->wanted) return false;
  rs->wanted = 0;
  __atomic_add_fetch(&rs->freed, 1, __ATOMIC_RELEASE);
  return true;
}

void wake_record_waiters(op_records* rs) {
  __atomic_add_fetch(&rs->freed, 1, __ATOMIC_RELEASE);
  futex_wake_all(&rs->freed);
}

// A record taken for a call, or why there is none.
struct claim {
  op_record* rec = nullptr;
  int given_back = 0;    // takes of earlier serving processes that went unanswered: they go back
  uint64_t expires = 0;  // when the next earlier record may go (0: none)
  uint32_t seen = 0;     // the futex word's value before the caller waits for a record
};

// Called with the object's lock: a free record for `k` (a user that shares half the records takes
// one only while fewer than half are theirs), freeing the earlier records whose time has come.
claim claim_record(op_records* rs, const op_key& k, uint32_t flags, uint32_t result, int32_t extra) {
  claim c;
  lock_shared(&rs->lock);
  adopt(rs);
  const uint64_t now = monotonic_ns();
  op_record* free = nullptr;
  int limited = 0;
  bool wake = false;
  for (auto& r : rs->r) {
    if (r.state & kRecordEarlier) {
      const uint64_t at = expiry(r);
      if (now >= at) {
        if ((r.state & (kRecordTake | kRecordSent)) == kRecordTake) ++c.given_back;
        wake |= free_record(rs, r);
      } else if (c.expires == 0 || at < c.expires) {
        c.expires = at;
      }
    }
    if (!r.state) {
      if (!free) free = &r;
    } else if (r.state & kRecordLimited) {
      ++limited;
    }
  }
  if (free && !(k.limited && limited >= kOpRecords / 2)) {
    *free = op_record{k.caller, k.op, k.until, k.uid, kRecordDone | flags | (k.limited ? kRecordLimited : 0u), result,
                      extra};
    c.rec = free;
  } else {
    rs->wanted = 1;
    c.seen = __atomic_load_n(&rs->freed, __ATOMIC_ACQUIRE);
  }
  pthread_mutex_unlock(&rs->lock);
  if (wake) futex_wake_all(&rs->freed);
  return c;
}

// Sleeps (without the object's lock) until a record may be free: one freed, an earlier one's time
// came, `d` passed, or a poke.
void await_record(op_records* rs, const claim& c, const deadline& d) {
  deadline until = d;
  if (c.expires != 0 &&
      (d.infinite || c.expires < static_cast<uint64_t>(d.at.tv_sec) * 1000000000ull + static_cast<uint64_t>(d.at.tv_nsec)))
    until = deadline::at_ns(c.expires);
  futex_wait(&rs->freed, c.seen, until);
}

bool same_op(const op_record& r, const op_key& k) {
  return r.state && r.caller == k.caller && r.op == k.op && r.uid == k.uid;
}

// Runs `f` on the record of `k` under the records' lock; false when there is none (the operation
// was not done). `f` returns whether the record goes.
template <class F>
bool with_record(op_records* rs, const op_key& k, F f) {
  lock_shared(&rs->lock);
  adopt(rs);
  bool found = false, wake = false;
  for (auto& r : rs->r) {
    if (!same_op(r, k)) continue;
    found = true;
    if (f(r)) wake = free_record(rs, r);
    break;
  }
  pthread_mutex_unlock(&rs->lock);
  if (wake) futex_wake_all(&rs->freed);
  return found;
}

// A call sent again whose record is there: answered from it, which stays until that answer is out.
// It is this serving process's record now.
bool recorded_again(op_records* rs, const op_key& k, uint32_t& result, int32_t& extra) {
  return with_record(rs, k, [&](op_record& r) {
    result = r.result;
    extra = r.extra;
    r.state = kRecordAnswering | (r.state & (kRecordTake | kRecordLimited));
    return false;
  });
}

// Wakes every waiter of an event or semaphore block: each looks again at what it waits for and at
// its cancel flag.
template <class Block>
void poke_block(Block* b) {
  lock_shared(&b->lock);
  ++b->seq;
  pthread_mutex_unlock(&b->lock);
  futex_wake_all(&b->seq);
  wake_record_waiters(records_of_block(b));
}

// Called with the block's lock: a record for the operation of `k` (its result TRUE until the caller
// writes another), waiting for one to free until `d` or `cancel`, the lock let go meanwhile; null
// when none is free by then. `give_back(n)` returns what `n` unanswered takes of earlier serving
// processes took.
template <class Block, class GiveBack>
op_record* recorded(Block* b, const op_key& k, const deadline& d, const std::atomic<bool>& cancel,
                    GiveBack give_back) {
  op_records* rs = records_of_block(b);
  for (;;) {
    const claim c = claim_record(rs, k, 0, TRUE, 0);
    if (c.given_back) give_back(c.given_back);
    if (c.rec) return c.rec;
    if (d.passed() || cancel.load()) return nullptr;
    pthread_mutex_unlock(&b->lock);
    await_record(rs, c, d);
    lock_shared(&b->lock);
  }
}

class mutex_object : public kobject {
 public:
  static constexpr obj_kind kKind = obj_kind::mutex;
  explicit mutex_object(std::shared_ptr<shared_object> o) : obj_(std::move(o)), b_(obj_->block<mutex_block>()) {}

  DWORD wait(DWORD ms) override { return wait_until(deadline(ms), ms == 0); }

  // Takes the mutex by `d` (at once only, when `try_only`).
  DWORD wait_until(const deadline& d, bool try_only) {
    int r;
    if (try_only) {
      r = pthread_mutex_trylock(&b_->m);
    } else if (d.infinite) {
      r = pthread_mutex_lock(&b_->m);
    } else {
      r = pthread_mutex_clocklock(&b_->m, CLOCK_MONOTONIC, &d.at);
    }
    return took(r);
  }

 private:
  // The result of a lock or try-lock.
  DWORD took(int r) {
    switch (r) {
      case 0:
        ++obj_->holds;
        return WAIT_OBJECT_0;
      case EOWNERDEAD:
        pthread_mutex_consistent(&b_->m);
        ++obj_->holds;
        return WAIT_ABANDONED;
      case EBUSY:
      case ETIMEDOUT:
        return WAIT_TIMEOUT;
      default:
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
  }

  // The lock word of the robust mutex (glibc keeps it first).
  uint32_t* lock_word() const { return reinterpret_cast<uint32_t*>(&b_->m.__data.__lock); }

 public:
  // The object server's wait for a remote thread: as wait_until, but it also ends (WAIT_FAILED,
  // ERROR_OPERATION_ABORTED) once `cancel` is set and the waiters are woken (poke). It sleeps on the
  // mutex's own lock word, the robust futex the kernel knows (the owner's thread id with the
  // waiters and owner-died bits), so that a poke can wake it.
  DWORD wait_cancellable(const deadline& d, bool try_only, const std::atomic<bool>& cancel) {
    uint32_t* word = lock_word();
    bool slept = false;
    for (;;) {
      int r = pthread_mutex_trylock(&b_->m);
      if (r != EBUSY) {
        // A wake the unlocker meant for the other waiters may have come here: it is passed on.
        if (slept) futex_wake_one(word);
        return took(r);
      }
      const bool end = try_only || d.passed() || cancel.load();
      if (end) {
        if (slept) futex_wake_one(word);
        if (!cancel.load()) return WAIT_TIMEOUT;
        SetLastError(ERROR_OPERATION_ABORTED);
        return WAIT_FAILED;
      }
      uint32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
      if ((v & FUTEX_TID_MASK) == 0) continue;  // free, or its owner died: take it
      if (!(v & FUTEX_WAITERS) &&
          !__atomic_compare_exchange_n(word, &v, v | FUTEX_WAITERS, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        continue;
      futex_wait(word, v | FUTEX_WAITERS, d);
      slept = true;
    }
  }

  // Wakes the server's waits on the mutex so that each looks at its cancel flag.
  void poke() { futex_wake_all(lock_word()); }

  shared_object* obj() const { return obj_.get(); }
  op_records* records() const { return records_of_block(b_); }

  bool release() {
    if (pthread_mutex_unlock(&b_->m) == 0) {
      --obj_->holds;
      return true;
    }
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }

 private:
  std::shared_ptr<shared_object> obj_;
  mutex_block* b_;
};

class event_object : public kobject {
 public:
  static constexpr obj_kind kKind = obj_kind::event;
  explicit event_object(std::shared_ptr<shared_object> o) : obj_(std::move(o)), b_(obj_->block<event_block>()) {}

  DWORD wait(DWORD ms) override { return wait_checked(deadline(ms), ms == 0, nullptr); }

  // A wait until `d` (a look only, when `try_only`) that gives up with WAIT_FAILED once `gone` is
  // set (looked at whenever it wakes: the setter pokes the event). With `key`, the signal it takes
  // is recorded with the take; sent `again`, a wait whose record is there took it already.
  DWORD wait_checked(const deadline& d, bool try_only, const std::atomic<bool>* gone, const op_key* key = nullptr,
                     bool again = false) {
    lock_shared(&b_->lock);
    uint32_t result;
    int32_t extra;
    if (key && again && recorded_again(records_of_block(b_), *key, result, extra)) {
      pthread_mutex_unlock(&b_->lock);
      return WAIT_OBJECT_0;
    }
    bool handed = false;
    DWORD r = b_->manual ? wait_manual(d, try_only, gone) : wait_auto(d, try_only, gone, handed, key);
    pthread_mutex_unlock(&b_->lock);
    if (handed) futex_wake_all(&b_->seq);
    return r;
  }

  // The oldest live waiter is released; with none, the event stays signalled (one signal however
  // many sets).
  void set() {
    lock_shared(&b_->lock);
    set_locked();
  }

  // As set(), for a remote call: recorded under `key` in the same step (and, when `again`, not done
  // when a record of it is there). False when no record is free by `d` or `cancel`: not done.
  bool set_once(const op_key& key, bool again, const deadline& d, const std::atomic<bool>& cancel) {
    lock_shared(&b_->lock);
    uint32_t result;
    int32_t extra;
    if (again && recorded_again(records_of_block(b_), key, result, extra)) {
      pthread_mutex_unlock(&b_->lock);
      return true;
    }
    if (!recorded(b_, key, d, cancel, [this](int n) { give_back_locked(n, -1); })) {
      pthread_mutex_unlock(&b_->lock);
      return false;
    }
    set_locked();
    return true;
  }

  // A release a live waiter was given stays with it; one a dead waiter was given goes to the next
  // live waiter, else it is cleared with the signal.
  void reset() {
    // Done twice it is done once: it needs no record.
    lock_shared(&b_->lock);
    const uint32_t seq = b_->seq;
    if (!b_->manual) settle(-1);
    b_->signalled = 0;
    unlock_and_wake(seq);
  }

  void poke() { poke_block(b_); }

  // A signal a wait took and its caller never saw goes back: to the oldest waiter, else the event
  // stays signalled. A manual-reset event's wait takes nothing.
  void give_back() {
    if (b_->manual) return;
    set();
  }

  shared_object* obj() const { return obj_.get(); }

 private:
  // Called with the lock, which it lets go.
  void set_locked() {
    const uint32_t seq = b_->seq;
    if (b_->manual) {
      b_->signalled = 1;
      ++b_->generation;
    } else {
      settle(-1);
      if (!release_oldest(-1) && !b_->signalled) b_->signalled = 1;
    }
    ++b_->seq;
    unlock_and_wake(seq);
  }

  // Under the lock: `n` signals taken by waits whose answers never went out go back, as many sets
  // would, to waiters other than `except`.
  void give_back_locked(int n, int except) {
    for (int i = 0; i < n; ++i) hand_on(except);
    futex_wake_all(&b_->seq);
  }

  void unlock_and_wake(uint32_t seq_before) {
    bool changed = b_->seq != seq_before;
    pthread_mutex_unlock(&b_->lock);
    if (changed) futex_wake_all(&b_->seq);
  }

  // Under the lock: whether the thread waiting in slot `i` has died. Its slot is freed then.
  bool waiter_died(int i) {
    event_slot& s = b_->slots[i];
    int r = pthread_mutex_trylock(&s.held);
    if (r == EBUSY) return false;
    if (r == EOWNERDEAD) pthread_mutex_consistent(&s.held);
    if (r == 0 || r == EOWNERDEAD) pthread_mutex_unlock(&s.held);
    s.state = 0;
    return true;
  }

  // Under the lock: gives a release to the oldest waiting slot other than `except`; false when no
  // one waits.
  bool release_oldest(int except) {
    event_slot* next = nullptr;
    for (int i = 0; i < kEventSlots; ++i) {
      event_slot& s = b_->slots[i];
      if (i != except && s.state == 1 && (!next || s.ticket < next->ticket)) next = &s;
    }
    if (!next) return false;
    next->state = 2;
    ++b_->seq;
    return true;
  }

  // Under the lock: a release its live waiter gave up goes to the oldest other waiter, else it
  // leaves the event signalled.
  void hand_on(int except) {
    if (!release_oldest(except)) {
      if (!b_->signalled) b_->signalled = 1;
      ++b_->seq;
    }
  }

  // Under the lock: frees the slots of waiters that died (other than `mine`). A release one of them
  // was given goes to the oldest live waiter, else it is kept for the next wait: one signal each,
  // so that a wait sent again after the serving process that waited for it ended finds it. True
  // when something changed.
  bool settle(int mine) {
    bool changed = false;
    for (int i = 0; i < kEventSlots; ++i) {
      if (i == mine || b_->slots[i].state == 0) continue;
      uint32_t state = b_->slots[i].state;
      if (!waiter_died(i)) continue;
      changed = true;
      if (state == 2 && !release_oldest(-1)) {
        ++b_->signalled;
        ++b_->seq;
      }
    }
    return changed;
  }

  // Under the lock: takes a free slot for the calling thread; -1 when all are taken by live waiters.
  int take_slot() {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kEventSlots; ++i) {
        event_slot& s = b_->slots[i];
        if (s.state != 0) continue;
        int r = pthread_mutex_trylock(&s.held);
        if (r == EOWNERDEAD) pthread_mutex_consistent(&s.held);
        if (r != 0 && r != EOWNERDEAD) continue;
        s.state = 1;
        s.ticket = ++b_->next_ticket;
        return i;
      }
      if (!settle(-1)) break;
    }
    return -1;
  }

  void leave_slot(int mine) {
    if (mine < 0) return;
    b_->slots[mine].state = 0;
    pthread_mutex_unlock(&b_->slots[mine].held);
  }

  // Called and returns with the lock held; false when `gone` says the wait should end.
  bool sleep(const deadline& d, const std::atomic<bool>* gone) {
    if (gone && gone->load()) return false;
    uint32_t seen = b_->seq;
    pthread_mutex_unlock(&b_->lock);
    futex_wait(&b_->seq, seen, d);
    lock_shared(&b_->lock);
    return !gone || !gone->load();
  }

  DWORD wait_manual(const deadline& d, bool try_only, const std::atomic<bool>* gone) {
    uint32_t gen = b_->generation;
    for (;;) {
      if (b_->signalled || b_->generation != gen) return WAIT_OBJECT_0;
      if (try_only || d.passed()) return WAIT_TIMEOUT;
      if (!sleep(d, gone)) return WAIT_FAILED;
    }
  }

  // Called and returns with the lock held: sleeps until a record may be free; false when `gone`
  // says the wait should end.
  bool sleep_for_record(const claim& c, const deadline& d, const std::atomic<bool>* gone) {
    if (gone && gone->load()) return false;
    pthread_mutex_unlock(&b_->lock);
    await_record(records_of_block(b_), c, d);
    lock_shared(&b_->lock);
    return !gone || !gone->load();
  }

  // `handed` tells that a release went to another waiter, who must be woken. With `key`, what it
  // takes is recorded in the same step; while no record is free it keeps what it was given and
  // waits for one past its own end, until its caller gives up (a release it was given then passes
  // on).
  DWORD wait_auto(const deadline& d, bool try_only, const std::atomic<bool>* gone, bool& handed, const op_key* key) {
    handed = settle(-1);
    int mine = -1;
    for (bool queued = false;;) {
      const bool released = mine >= 0 && b_->slots[mine].state == 2;
      if (released || b_->signalled) {
        claim c;
        if (key) {
          c = claim_record(records_of_block(b_), *key, kRecordTake, WAIT_OBJECT_0, 0);
          if (c.given_back) give_back_locked(c.given_back, mine);
        }
        if (!key || c.rec) {
          if (!released) --b_->signalled;
          leave_slot(mine);
          return WAIT_OBJECT_0;
        }
        // What reached it is its own however long the server takes: it waits for a record past
        // its own end, until its caller gives up.
        const deadline given_up = deadline::at_ns(key->until);
        DWORD end = WAIT_TIMEOUT;
        if (!try_only && !given_up.passed()) {
          if (sleep_for_record(c, given_up, gone)) continue;
          end = WAIT_FAILED;
        }
        if (released) {
          hand_on(mine);
          handed = true;
        }
        leave_slot(mine);
        return end;
      }
      if (try_only) return WAIT_TIMEOUT;
      if (!queued) {
        // Without a free slot the waiter only takes a signal nobody was queued for.
        mine = take_slot();
        queued = true;
        continue;
      }
      if (settle(mine)) {
        handed = true;
        continue;
      }
      if (d.passed()) {
        leave_slot(mine);
        return WAIT_TIMEOUT;
      }
      if (!sleep(d, gone)) {
        // A release given to a caller that has gone passes on.
        if (mine >= 0 && b_->slots[mine].state == 2) {
          hand_on(mine);
          handed = true;
        }
        leave_slot(mine);
        return WAIT_FAILED;
      }
    }
  }

  std::shared_ptr<shared_object> obj_;
  event_block* b_;
};

class semaphore_object : public kobject {
 public:
  static constexpr obj_kind kKind = obj_kind::semaphore;
  explicit semaphore_object(std::shared_ptr<shared_object> o)
      : obj_(std::move(o)), b_(obj_->block<semaphore_block>()) {}

  DWORD wait(DWORD ms) override { return wait_checked(deadline(ms), ms == 0, nullptr); }

  // A wait until `d` (a look only, when `try_only`) that gives up with WAIT_FAILED once `gone` is
  // set (looked at whenever it wakes). With `key`, what it takes is recorded with the take, and
  // while no record is free it takes nothing and waits for one, past its own end while the count
  // has something for it, until its caller gives up; sent `again`, a wait whose record is there
  // took it already.
  DWORD wait_checked(const deadline& d, bool try_only, const std::atomic<bool>* gone, const op_key* key = nullptr,
                     bool again = false) {
    lock_shared(&b_->lock);
    DWORD r;
    uint32_t result;
    int32_t extra;
    if (key && again && recorded_again(records_of_block(b_), *key, result, extra)) {
      pthread_mutex_unlock(&b_->lock);
      return WAIT_OBJECT_0;
    }
    for (;;) {
      claim c;
      if (b_->count > 0) {
        if (key) {
          c = claim_record(records_of_block(b_), *key, kRecordTake, WAIT_OBJECT_0, 0);
          if (c.given_back) give_back_locked(c.given_back);
        }
        if (!key || c.rec) {
          --b_->count;
          r = WAIT_OBJECT_0;
          break;
        }
      }
      // Short of a record while there is a signal to take, it waits for one past its own end,
      // until its caller gives up: a release that reached it never turns into a time-out.
      const bool short_of_record = key && b_->count > 0;
      const deadline until = short_of_record ? deadline::at_ns(key->until) : d;
      if (try_only || until.passed()) {
        r = WAIT_TIMEOUT;
        break;
      }
      if (gone && gone->load()) {
        SetLastError(ERROR_OPERATION_ABORTED);
        r = WAIT_FAILED;
        break;
      }
      const uint32_t seen = b_->seq;
      pthread_mutex_unlock(&b_->lock);
      if (short_of_record) {
        await_record(records_of_block(b_), c, until);
      } else {
        futex_wait(&b_->seq, seen, d);
      }
      lock_shared(&b_->lock);
    }
    pthread_mutex_unlock(&b_->lock);
    return r;
  }

  bool release(LONG n, LONG* previous) {
    if (n <= 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    lock_shared(&b_->lock);
    return release_locked(n, previous, nullptr);
  }

  // As release(), for a remote call (n > 0): recorded under `key` in the same step (and, when
  // `again`, answered from its record when there is one). False with `unrecorded` when no record
  // is free by `d` or `cancel`: not done.
  bool release_once(LONG n, LONG* previous, const op_key& key, bool again, const deadline& d,
                    const std::atomic<bool>& cancel, bool& unrecorded) {
    lock_shared(&b_->lock);
    uint32_t result = 0;
    int32_t extra = 0;
    if (again && recorded_again(records_of_block(b_), key, result, extra)) {
      pthread_mutex_unlock(&b_->lock);
      if (!result) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return false;
      }
      if (previous) *previous = extra;
      return true;
    }
    op_record* rec = recorded(b_, key, d, cancel, [this](int given) { give_back_locked(given); });
    if (!rec) {
      pthread_mutex_unlock(&b_->lock);
      unrecorded = true;
      return false;
    }
    return release_locked(n, previous, rec);
  }

  void poke() { poke_block(b_); }

  shared_object* obj() const { return obj_.get(); }

 private:
  // Called with the lock, which it lets go; `rec` is told what the release did.
  bool release_locked(LONG n, LONG* previous, op_record* rec) {
    LONG before = b_->count;
    bool ok = static_cast<int64_t>(before) + n <= b_->maximum;
    if (ok) {
      b_->count = before + n;
      ++b_->seq;
    }
    if (rec) {
      rec->result = ok ? TRUE : FALSE;
      rec->extra = before;
    }
    pthread_mutex_unlock(&b_->lock);
    if (!ok) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    if (previous) *previous = before;
    futex_wake_all(&b_->seq);
    return true;
  }

  // Under the lock: `n` signals taken by waits whose answers never went out go back (the count
  // stays within its maximum).
  void give_back_locked(int n) {
    b_->count = static_cast<int32_t>(std::min<int64_t>(b_->maximum, int64_t{b_->count} + n));
    ++b_->seq;
    futex_wake_all(&b_->seq);
  }

  std::shared_ptr<shared_object> obj_;
  semaphore_block* b_;
};

enum class name_form { none, acp, wide };

constexpr size_t kGlobalPrefix = 7;  // "Global\"
bool is_global(const std::string& name) { return name.compare(0, kGlobalPrefix, "Global\\") == 0; }

// The local object of a kind for an attachment.
std::shared_ptr<kobject> local_object(obj_kind kind, std::shared_ptr<shared_object> o) {
  switch (kind) {
    case obj_kind::mutex:
      return std::make_shared<mutex_object>(std::move(o));
    case obj_kind::event:
      return std::make_shared<event_object>(std::move(o));
    default:
      return std::make_shared<semaphore_object>(std::move(o));
  }
}

// Fills the block of a new mutex, event or semaphore as `p` asks; `locked` tells a mutex was
// taken by the calling thread.
std::function<void(void*)> initializer(const objd_open_params& p, bool& locked) {
  switch (p.kind) {
    case obj_kind::mutex:
      return [owner = (p.flags & kObjdInitial) != 0, &locked](void* block) {
        auto* b = static_cast<mutex_block*>(block);
        init_records(block);
        init_shared_mutex(&b->m, true);
        if (owner) locked = pthread_mutex_lock(&b->m) == 0;
      };
    case obj_kind::event:
      return [manual = (p.flags & kObjdManual) != 0, state = (p.flags & kObjdInitial) != 0](void* block) {
        auto* b = static_cast<event_block*>(block);
        std::memset(b, 0, sizeof *b);
        init_records(block);
        init_shared_mutex(&b->lock, false);
        for (auto& slot : b->slots) init_shared_mutex(&slot.held, false);
        b->manual = manual ? 1 : 0;
        b->signalled = state ? 1 : 0;
      };
    default:
      return [initial = p.initial, maximum = p.maximum](void* block) {
        auto* b = static_cast<semaphore_block*>(block);
        std::memset(b, 0, sizeof *b);
        init_records(block);
        init_shared_mutex(&b->lock, false);
        b->count = initial;
        b->maximum = maximum;
      };
  }
}

// Opens or creates in this process; `creator` is the user the server acts for (-1: this process).
std::shared_ptr<kobject> open_local(const objd_open_params& p, const SECURITY_ATTRIBUTES* sa, int64_t creator,
                                    bool& created) {
  bool locked = false;
  std::function<void(void*)> init = initializer(p, locked);
  std::shared_ptr<shared_object> o;
  created = true;
  if (p.name.empty()) {
    o = make_unnamed(p.kind, 0, init);
  } else {
    open_request r;
    r.kind = p.kind;
    r.name = p.name;
    r.create = (p.flags & kObjdCreate) != 0;
    if (is_global(p.name)) {
      r.null_dacl = (p.flags & kObjdNullDacl) != 0 || has_null_dacl(sa);
      r.grant_uid = sa ? granted_uid(sa) : p.grant;
    }
    r.creator = creator;
    r.init = init;
    o = open_object(r, created);
  }
  if (!o) return nullptr;
  if (locked) ++o->holds;
  return local_object(p.kind, std::move(o));
}

// Creates or opens an object and hands out a handle. Create*: last error 0 for a new object, 183
// for an existing one (whose initial state and ownership stay as they are). A user other than root
// reaches `Global\` objects through the object server; root starts the server when it makes one
// that other users may open.
HANDLE make_handle(objd_open_params p, const void* raw_name, name_form form, const SECURITY_ATTRIBUTES* sa) {
  const bool create = (p.flags & kObjdCreate) != 0;
  if (form == name_form::acp && raw_name && !name_from_acp(static_cast<LPCSTR>(raw_name), p.name)) return nullptr;
  if (form == name_form::wide && raw_name && !name_from_wide(static_cast<LPCWSTR>(raw_name), p.name)) return nullptr;
  if (p.name.empty() && !create) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<kobject> obj;
  bool created = false;
  if (is_global(p.name) && global_through_server()) {
    if (has_null_dacl(sa)) p.flags |= kObjdNullDacl;
    if (sa) p.grant = static_cast<int32_t>(granted_uid(sa));
    obj = remote_open(p, created);
  } else {
    if (create && is_global(p.name) && ::geteuid() == 0 && (has_null_dacl(sa) || granted_uid(sa) > 0))
      ensure_object_server();
    obj = open_local(p, sa, -1, created);
  }
  if (!obj) return nullptr;
  HANDLE h = handle_insert(std::move(obj));
  if (create) SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return h;
}

// Runs an operation on a handle's object, of this process (`local`) or of the object server.
template <class Obj, class F>
BOOL operate(HANDLE h, uint32_t op, uint32_t arg, int32_t* extra, F local) {
  auto o = handle_get(h);
  if (!o) return FALSE;
  if (auto l = std::dynamic_pointer_cast<Obj>(o)) return local(*l) ? TRUE : FALSE;
  auto r = std::dynamic_pointer_cast<remote_object>(o);
  if (r && r->kind() == Obj::kKind) return r->call(op, arg, extra);
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HANDLE create_mutex(LPSECURITY_ATTRIBUTES sa, BOOL owner, const void* name, name_form form) {
  objd_open_params p;
  p.kind = obj_kind::mutex;
  p.flags = kObjdCreate | (owner ? kObjdInitial : 0u);
  return make_handle(p, name, form, sa);
}

HANDLE create_event(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL state, const void* name, name_form form) {
  objd_open_params p;
  p.kind = obj_kind::event;
  p.flags = kObjdCreate | (manual ? kObjdManual : 0u) | (state ? kObjdInitial : 0u);
  return make_handle(p, name, form, sa);
}

HANDLE create_semaphore(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, const void* name, name_form form) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  objd_open_params p;
  p.kind = obj_kind::semaphore;
  p.flags = kObjdCreate;
  p.initial = initial;
  p.maximum = maximum;
  return make_handle(p, name, form, sa);
}

HANDLE open_named(obj_kind kind, const void* name, name_form form) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  objd_open_params p;
  p.kind = kind;
  return make_handle(p, name, form, nullptr);
}

// The shared memory a mutex, event or semaphore of this process is attached to.
shared_object* attachment_of(kobject& k) {
  if (auto* m = dynamic_cast<mutex_object*>(&k)) return m->obj();
  if (auto* e = dynamic_cast<event_object*>(&k)) return e->obj();
  if (auto* s = dynamic_cast<semaphore_object*>(&k)) return s->obj();
  return nullptr;
}

}  // namespace

std::shared_ptr<kobject> served_open(const objd_open_params& p, uid_t uid, bool& created) {
  created = false;
  if (p.kind != obj_kind::mutex && p.kind != obj_kind::event && p.kind != obj_kind::semaphore) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (p.kind == obj_kind::semaphore && (p.flags & kObjdCreate) &&
      (p.maximum <= 0 || p.initial < 0 || p.initial > p.maximum)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A user may name only the user it makes an object for as itself.
  objd_open_params q = p;
  if (uid != 0) q.grant = -1;
  auto k = open_local(q, nullptr, uid == 0 ? -1 : static_cast<int64_t>(uid), created);
  if (!k) return nullptr;
  const shared_object* o = attachment_of(*k);
  const obj_header* h = o ? o->header() : nullptr;
  if (uid != 0 && h && !(h->flags & kObjShared) && h->creator != uid) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return k;
}

int served_file(kobject& k) {
  const shared_object* o = attachment_of(k);
  return o ? o->fd() : -1;
}

uint64_t served_birth(kobject& k) {
  const shared_object* o = attachment_of(k);
  return o ? o->header()->birth : 0;
}

const void* served_identity(kobject& k) {
  const shared_object* o = attachment_of(k);
  return o ? static_cast<const void*>(o) : &k;
}

DWORD served_wait(kobject& k, const deadline& d, bool try_only, const std::atomic<bool>& cancel, const op_key& key,
                  bool again) {
  if (auto* e = dynamic_cast<event_object*>(&k)) return e->wait_checked(d, try_only, &cancel, &key, again);
  if (auto* s = dynamic_cast<semaphore_object*>(&k)) return s->wait_checked(d, try_only, &cancel, &key, again);
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

void served_give_back(kobject& k) {
  if (auto* e = dynamic_cast<event_object*>(&k)) e->give_back();
  if (auto* s = dynamic_cast<semaphore_object*>(&k)) s->release(1, nullptr);
}

void served_poke(kobject& k) {
  if (auto* m = dynamic_cast<mutex_object*>(&k)) m->poke();
  if (auto* e = dynamic_cast<event_object*>(&k)) e->poke();
  if (auto* s = dynamic_cast<semaphore_object*>(&k)) s->poke();
}

BOOL served_operate(kobject& k, uint32_t op, uint32_t arg, int32_t* extra, const op_key& key, bool again,
                    const deadline& d, const std::atomic<bool>& cancel, bool& unrecorded) {
  unrecorded = false;
  if (auto* e = dynamic_cast<event_object*>(&k); e && (op == kObjdSet || op == kObjdReset)) {
    if (op == kObjdReset) {
      e->reset();
    } else if (!e->set_once(key, again, d, cancel)) {
      unrecorded = true;
      return FALSE;
    }
    return TRUE;
  }
  if (auto* s = dynamic_cast<semaphore_object*>(&k); s && op == kObjdRelease) {
    if (arg == 0 || arg > 0x7FFFFFFFu) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    LONG before = 0;
    if (!s->release_once(static_cast<LONG>(arg), &before, key, again, d, cancel, unrecorded)) return FALSE;
    if (extra) *extra = before;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

void served_sending(kobject& k, const op_key& key) {
  if (shared_object* o = attachment_of(k))
    with_record(records_of_block(o->block<void>()), key, [](op_record& r) {
      r.state |= kRecordSent;
      return false;
    });
}

bool served_forget(kobject& k, const op_key& key) {
  shared_object* o = attachment_of(k);
  if (!o) return false;
  uint32_t stage = 0;
  with_record(records_of_block(o->block<void>()), key, [&](op_record& r) {
    stage = r.state & kRecordStages;
    return true;
  });
  return stage == kRecordDone;
}

bool served_was_released(kobject& mutex, const op_key& key) {
  auto* m = dynamic_cast<mutex_object*>(&mutex);
  uint32_t result = 0;
  int32_t extra;
  return m && recorded_again(m->records(), key, result, extra) && result;
}

DWORD served_lock(kobject& mutex, const deadline& d, bool try_only, const std::atomic<bool>& cancel) {
  auto* m = dynamic_cast<mutex_object*>(&mutex);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return m->wait_cancellable(d, try_only, cancel);
}

bool served_unlock(kobject& mutex, const op_key* key) {
  auto* m = dynamic_cast<mutex_object*>(&mutex);
  if (!m) return false;
  // Recorded while it is still held: one who holds it is the only one who writes its records. It
  // waits for a free record holding it.
  if (key) {
    op_records* rs = m->records();
    for (claim c; !(c = claim_record(rs, *key, 0, TRUE, 0)).rec;) await_record(rs, c, deadline(INFINITE));
  }
  return m->release();
}

void served_begin() {
  do (void)::getrandom(&g_epoch, sizeof g_epoch, 0);
  while (g_epoch == 0);
  g_started_ns = monotonic_ns();
}

void served_holder_ended(kobject& mutex) {
  if (auto* m = dynamic_cast<mutex_object*>(&mutex)) --m->obj()->holds;
}

}  // namespace detail
}  // namespace winport

using namespace winport;
using namespace winport::detail;

extern "C" HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name) {
  return create_mutex(sa, initial_owner, name, name_form::acp);
}
extern "C" HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCWSTR name) {
  return create_mutex(sa, initial_owner, name, name_form::wide);
}
extern "C" HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
  return open_named(obj_kind::mutex, name, name_form::acp);
}
extern "C" HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  return open_named(obj_kind::mutex, name, name_form::wide);
}
extern "C" BOOL ReleaseMutex(HANDLE h) {
  return operate<mutex_object>(h, kObjdRelease, 1, nullptr, [](mutex_object& m) { return m.release(); });
}

extern "C" HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  return create_event(sa, manual_reset, initial_state, name, name_form::acp);
}
extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  return create_event(sa, manual_reset, initial_state, name, name_form::wide);
}
extern "C" HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  return open_named(obj_kind::event, name, name_form::acp);
}
extern "C" HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  return open_named(obj_kind::event, name, name_form::wide);
}
extern "C" BOOL SetEvent(HANDLE h) {
  return operate<event_object>(h, kObjdSet, 0, nullptr, [](event_object& e) {
    e.set();
    return true;
  });
}
extern "C" BOOL ResetEvent(HANDLE h) {
  return operate<event_object>(h, kObjdReset, 0, nullptr, [](event_object& e) {
    e.reset();
    return true;
  });
}

extern "C" HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name) {
  return create_semaphore(sa, initial, maximum, name, name_form::acp);
}
extern "C" HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name) {
  return create_semaphore(sa, initial, maximum, name, name_form::wide);
}
extern "C" HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name) {
  return open_named(obj_kind::semaphore, name, name_form::acp);
}
extern "C" HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
  return open_named(obj_kind::semaphore, name, name_form::wide);
}
extern "C" BOOL ReleaseSemaphore(HANDLE h, LONG count, LPLONG previous) {
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int32_t before = 0;
  BOOL ok = operate<semaphore_object>(h, kObjdRelease, static_cast<uint32_t>(count), &before,
                                      [&](semaphore_object& s) { return s.release(count, &before); });
  if (ok && previous) *previous = before;
  return ok;
}

extern "C" BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(sd, 0, sizeof *sd);
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

extern "C" BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, void* dacl, BOOL) {
  if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sd->NullDacl = (present && !dacl) ? TRUE : FALSE;
  return TRUE;
}

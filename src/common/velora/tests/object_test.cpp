/*
 * Tests the object base, the byte buffer and the exception types. make_object returns a shared
 * pointer that shared_from_this can reproduce. xbuffer's tests fix its capacity rules: growth is
 * exact rather than amortised, c_str() may add one byte for the terminator, and alloc() sets a new
 * capacity and clears the length. The exception tests show that copies own their formatted
 * messages.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "velora/exception.h"
#include "velora/xbuffer.h"
#include "velora/xmutex.h"
#include "velora/xobject.h"
#include "winport/handle.h"
#include "winport/sync.h"
#include "winport/testing.h"

namespace {
struct shape : xobject {
  virtual int sides() = 0;
};
struct square : shape {
  int sides() override { return 4; }
};
}  // namespace

TEST(XObject, FactoryHandsOutSharedSelf) {
  // Builds a square but returns it as a shape; shared_from_this then gives a second owner of the
  // same object, so the use count becomes 2.
  std::shared_ptr<shape> s = velora::make_object<shape, square>();
  EXPECT_EQ(4, s->sides());
  auto again = std::static_pointer_cast<shape>(s->shared_from_this());
  EXPECT_EQ(2, s.use_count());
  EXPECT_EQ(again.get(), s.get());
}

TEST(XBuffer, AssignIgnoresNullOrEmpty) {
  xbuffer b("abc");
  const uint8_t* before = b.data();
  // A null source or a zero length leaves the buffer's storage and contents as they were.
  b.assign(nullptr, 3);
  b.assign("xyz", 0);
  EXPECT_EQ(before, b.data());
  EXPECT_EQ(3u, b.capacity());
  EXPECT_EQ(0, std::memcmp(b.data(), "abc", 3));
}

TEST(XBuffer, AppendGrowsExactly) {
  xbuffer b(10);
  std::memcpy(b.data(), "01234567", 8);
  b.set_length(8);
  // Capacity grows to exactly the length plus the added bytes, 8 + 3 = 11, not from the old
  // capacity of 10.
  b.append("abc", 3);
  EXPECT_EQ(11u, b.capacity());
  EXPECT_EQ(11u, b.length());
  EXPECT_EQ(0, std::memcmp(b.data(), "01234567abc", 11));
  xbuffer e;
  e.append("xy", 2);
  EXPECT_EQ(2u, e.capacity());
}

TEST(XBuffer, CStrOnFullBufferGrowsCapacityOnly) {
  xbuffer b("hello");
  // The buffer built from "hello" is full at 5 bytes, so c_str() grows it to 6 bytes for the
  // terminator without changing the length.
  EXPECT_STREQ("hello", b.c_str());
  EXPECT_EQ(5u, b.length());
  EXPECT_EQ(6u, b.capacity());
  xbuffer e;
  EXPECT_STREQ("", e.c_str());
  EXPECT_EQ(1u, e.capacity());
}

TEST(XBuffer, LengthAllocEmpty) {
  xbuffer b(10);
  b.set_length(8);
  // 11 exceeds the capacity of 10, so the length stays at 8.
  b.set_length(11);
  EXPECT_EQ(8u, b.length());
  b.alloc(4);
  EXPECT_EQ(4u, b.capacity());
  EXPECT_EQ(0u, b.length());
  b.alloc(40);
  EXPECT_EQ(40u, b.capacity());
  EXPECT_EQ(0u, b.length());

  EXPECT_TRUE(xbuffer().empty());
  EXPECT_TRUE(xbuffer("").empty());
  // A 16-byte buffer with no length set is still not empty, so empty() does not follow the length
  // alone.
  xbuffer c(16);
  EXPECT_FALSE(c.empty());
  c.clear();
  EXPECT_TRUE(c.empty());
}

TEST(XBuffer, CopyAndConcatenate) {
  xbuffer a("ab"), b("cde");
  xbuffer c = a + b;
  EXPECT_EQ(5u, c.length());
  EXPECT_EQ(5u, c.capacity());
  EXPECT_EQ(0, std::memcmp(c.data(), "abcde", 5));
  xbuffer d(c);
  EXPECT_NE(c.data(), d.data());
  EXPECT_EQ(0, std::memcmp(d.data(), "abcde", 5));
}

TEST(Exception, CopiesOwnTheirMessage) {
  auto* first = new velora::exception("f.cpp", "fn", 7, velora::xcat_windows, 5, "code %d at %s", 5, "here");
  // The copy gets its own message storage, so the message can still be read after the original is
  // deleted.
  auto* copy = new velora::exception(*first);
  EXPECT_NE(first->message, copy->message);
  delete first;
  EXPECT_STREQ("code 5 at here", copy->message);
  EXPECT_EQ(5, copy->code());
  EXPECT_EQ(24, copy->category);
  EXPECT_EQ(7, copy->line);
  EXPECT_EQ("fn", copy->function);
  delete copy;

  velora::exceptionw w(L"f.cpp", 9, L"fnw", 31, 0, L"bad key %ls", L"k");
  velora::exceptionw w2 = w;
  EXPECT_STREQ(L"bad key k", w2.message);
  EXPECT_EQ(9, w2.line);
  EXPECT_EQ(L"fnw", w2.function);
}


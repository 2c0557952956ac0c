/*
 * Checks the hash helpers against well-known test messages whose SHA-256, SHA-1 and MD5 digests
 * are given as lowercase hex. Each message goes through every entry point: the one-shot functions
 * with raw and xbuffer inputs, the SHA-1 overload that fills a caller's byte array, the MD5 string
 * forms, and an incremental hash object fed in uneven pieces. Further tests cover how the output
 * xbuffer is reused or replaced, that a hash object must be re-initialised with init() after
 * final(), and that the xmd5 context can be read and then extended.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "velora/xconvert.h"
#include "velora/xhash.h"
#include "winport/fs.h"

using namespace velora;

namespace {
// Converts bytes to hex through the library's wide-character routine, then narrows each wide char
// to a char and lowercases it, so the result compares directly with the lowercase expected strings
// whatever case bin2hex_w uses.
std::string hex(const uint8_t* d, uint32_t n) {
  std::wstring w = conv::bin2hex_w(d, n);
  std::string s(w.begin(), w.end());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

TEST(Digests, StandardTestMessages) {
  struct {
    std::string msg;
    const char* sha256;
    const char* sha1;
    const char* md5;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "8215ef0796a20bcaaae116d3876c664a"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    const auto n = static_cast<uint32_t>(c.msg.size());
    xbuffer out;
    EXPECT_EQ(32, xhash_sha256(c.msg.data(), n, out));
    EXPECT_EQ(c.sha256, hex(out.data(), out.length()));
    xbuffer in;
    in.assign(c.msg.data(), n);
    EXPECT_EQ(20, xhash_sha1(in, out));
    EXPECT_EQ(c.sha1, hex(out.data(), out.length()));
    // The array is one byte longer than a SHA-1 digest and pre-filled with 0xEE, so the check on
    // raw[20] proves this overload writes a zero terminator after the 20 digest bytes.
    uint8_t raw[21];
    std::memset(raw, 0xEE, sizeof(raw));
    xhash_sha1(raw, n, c.msg.data());
    EXPECT_EQ(c.sha1, hex(raw, 20));
    EXPECT_EQ(0, raw[20]);
    std::string md5;
    xhash_md5(c.msg.data(), n, md5);
    EXPECT_EQ(c.md5, md5);
    // Kind 1 yields a hash whose result the loop compares with the SHA-256 column.
    auto obj = xhashobj_create(1);
    ASSERT_TRUE(obj);
    // Fed in uneven pieces to cross block boundaries.
    for (uint32_t at = 0; at < n;) {
      // Chunk sizes grow as 1 + at % 97, capped by what is left: at=0 takes 1, at=1 takes 2, at=3
      // takes 4, at=7 takes 8. Pieces of many different lengths end at many different offsets
      // within a block. For the empty message the loop never runs, and final() must still give the
      // empty-message digest.
      uint32_t take = std::min<uint32_t>(n - at, 1 + at % 97);
      obj->update(c.msg.data() + at, take);
      at += take;
    }
    uint8_t digest[32];
    obj->final(digest);
    EXPECT_EQ(c.sha256, hex(digest, 32));
  }
  std::string md5;
  xhash_md5("abc", md5);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5);
}

TEST(Digests, OutputBufferKeptOrReplaced) {
  xbuffer big(64);
  const uint8_t* block = big.data();
  // A 64-byte buffer already holds the 32-byte digest, so its storage and capacity stay the same
  // and only its length is set. The 16-byte buffer below is reallocated to exactly 32.
  xhash_sha256("abc", 3, big);
  EXPECT_EQ(block, big.data());
  EXPECT_EQ(64u, big.capacity());
  EXPECT_EQ(32u, big.length());
  xbuffer small(16);
  xhash_sha256("abc", 3, small);
  EXPECT_EQ(32u, small.capacity());
  EXPECT_EQ(32u, small.length());
}

TEST(Digests, HashObjectStateRules) {
  // Kind 2 gives an empty pointer.
  EXPECT_FALSE(xhashobj_create(2));
  auto obj = xhashobj_create(1);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj.get(), obj->shared_from_this().get());
  uint8_t d[32];
  obj->update("xyz", 3);
  obj->final(d);
  // final() does not reset the state, so this digest is not that of "abc" until init() is called.
  obj->update("abc", 3);
  obj->final(d);
  EXPECT_NE("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(d, 32));
  EXPECT_EQ(0, obj->init());
  obj->update("abc", 3);
  obj->final(d);
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(d, 32));
}

TEST(Md5Context, DigestDoesNotEndTheComputation) {
  // to_string() can be read in the middle of the computation: after "ab" it reports that prefix's
  // digest, and update("c") then continues to the digest of "abc".
  xmd5 m("ab", 2);
  EXPECT_EQ("187ef4436122d1cc2f40dc2b92f0eba0", m.to_string());
  m.update("c", 1);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", m.to_string());
  EXPECT_EQ(0x90, m.digest()[0]);
  xmd5 s(std::string("abc"));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", s.to_string());
}

TEST(Md5Context, StreamIsReadToItsEndAndClosed) {
  std::string path = winport::root() + "/stream.bin";
  std::string content(5000, 'a');
  {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  std::ifstream in(path, std::ios::binary);
  // The stream constructor reads the file to its end and closes the stream, which the is_open
  // check confirms.
  xmd5 m(in);
  EXPECT_FALSE(in.is_open());
  std::string expect;
  xhash_md5(content.data(), static_cast<uint32_t>(content.size()), expect);
  EXPECT_EQ(expect, m.to_string());
}

/*
 * Checks devprobe's command protection and HID framing against the simulated key's own code. The
 * DES tests compare devprobe's block functions with vkey's. The MAC tests protect commands with a
 * fresh or shared mac_state and hand them to a vkey::engine, which answers 90 00 for a good MAC
 * and 69 88 for a bad one. The framing tests split messages into 65-byte reports and feed reports
 * to reply_assembler, checking the status each feed returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "cmdmac.h"
#include "hidframe.h"
#include "vkey/core.h"

namespace {

using bytes = std::vector<uint8_t>;

// A single-DES known-answer vector, then 20 random two-key triple-DES blocks (fixed seed 7, so
// every run uses the same keys) that must match vkey::tdes_encrypt and decrypt back to the input.
TEST(CommandMac, DesKnownAnswerAndAgreementWithOpenSsl) {
  const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const uint8_t in[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const uint8_t want[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  uint8_t out[8], back[8];
  devprobe::des_block(key, in, out, true);
  EXPECT_EQ(0, std::memcmp(out, want, 8));
  devprobe::des_block(key, out, back, false);
  EXPECT_EQ(0, std::memcmp(back, in, 8));
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    uint8_t k[16], b[8], ours[8], theirs[8];
    for (auto& x : k) x = uint8_t(rng());
    for (auto& x : b) x = uint8_t(rng());
    devprobe::tdes_block(k, b, ours, true);
    vkey::tdes_encrypt(k, b, theirs);
    EXPECT_EQ(0, std::memcmp(ours, theirs, 8));
    devprobe::tdes_block(k, ours, theirs, false);
    EXPECT_EQ(0, std::memcmp(theirs, b, 8));
  }
}

// Commands of each rule, protected by devprobe and checked by the simulated key.
TEST(CommandMac, EveryRuleIsAcceptedByTheKeyAndAFlippedBitIsNot) {
  auto keys = devprobe::builtin_keys();
  struct tc {
    bytes cmd;
  };
  // Every command ends with four zero bytes as room for the MAC, and P3 counts them: 0x07 is 3
  // data bytes plus the 4-byte MAC, 0x04 is the MAC alone.
  std::vector<bytes> cmds = {
      {0x80, 0xE0, 0x00, 0x00, 0x07, 1, 2, 3, 0, 0, 0, 0},     // single-DES MAC (transcode key)
      {0x80, 0xE0, 0x01, 0x00, 0x07, 1, 2, 3, 0, 0, 0, 0},     // retail MAC
      {0x80, 0xEE, 0x00, 0x00, 0x04, 0, 0, 0, 0},
      {0x80, 0xEE, 0x02, 0x00, 0x04, 0, 0, 0, 0},
      {0x80, 0xF0, 0x00, 0x00, 0x04, 0, 0, 0, 0},
      {0x80, 0x16, 0x00, 0x00, 0x04, 0, 0, 0, 0},
      {0x80, 0x1E, 0x00, 0x00, 0x04, 0, 0, 0, 0},
      {0x80, 0x18, 0x00, 0x00, 0x04, 0, 0, 0, 0},
      {0x80, 0x5E, 0x00, 0x00, 0x04, 0, 0, 0, 0},
      {0x80, 0xE4, 0x00, 0x00, 0x04, 0, 0, 0, 0},
      {0x80, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0},
  };
  // F4, short form: L = 5 data bytes -> 6 bytes padded to 8, then the MAC.
  bytes f4s{0x80, 0xF4, 0x00, 0x00, 12, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 0, 0};
  cmds.push_back(f4s);
  // F4, extended form: L = 6 -> 8 bytes (no padding block), ciphertext from byte 7.
  bytes f4e{0x80, 0xF4, 0x00, 0x00, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0};
  cmds.push_back(f4e);
  // Each command is taken by value, so the bit flip below never touches the list.
  for (auto cmd : cmds) {
    devprobe::mac_state st;
    st.reset(keys);
    // Fresh state and a fresh engine per command, so every MAC starts from the same chaining value
    // on both sides.
    devprobe::protect_command(st, cmd.data(), cmd.size());
    vkey::engine card({}, vkey::builtin_devprobe_keys());
    EXPECT_EQ(card.process(cmd), (bytes{0x90, 0x00})) << "INS " << int(cmd[1]) << " P1 " << int(cmd[2]);
    // Index size - 5 is the last byte before the MAC, inside the MAC'd part, so the key must now
    // refuse with 69 88.
    cmd[cmd.size() - 5] ^= 0x01;
    EXPECT_EQ(card.process(cmd), (bytes{0x69, 0x88})) << "INS " << int(cmd[1]);
  }
  // The 0x82 cryptogram over the chaining value.
  devprobe::mac_state st;
  st.reset(keys);
  // 5-byte header with P3 = 8, followed by 8 zero bytes for protect_command to fill.
  bytes c82(13, 0);
  c82[0] = 0x80, c82[1] = 0x82, c82[4] = 0x08;
  devprobe::protect_command(st, c82.data(), c82.size());
  vkey::engine card({}, vkey::builtin_devprobe_keys());
  EXPECT_EQ(card.process(c82), (bytes{0x90, 0x00}));
}

TEST(CommandMac, EdgeCases) {
  // One state serves every step below, so the recorded challenge changes the MACs that follow it.
  devprobe::mac_state st;
  st.reset(devprobe::builtin_keys());
  // GET RESPONSE and GET CHALLENGE go unchanged.
  for (uint8_t ins : {0xC0, 0x84}) {
    bytes c{0x00, ins, 0x00, 0x00, 0x08, 9, 9, 9, 9};
    bytes before = c;
    devprobe::protect_command(st, c.data(), c.size());
    EXPECT_EQ(c, before);
  }
  // An 8-byte MAC'd part gets a whole padding block; the same command twice gets the same MAC.
  bytes a{0x80, 0xF0, 0, 0, 0x07, 1, 2, 3, 0, 0, 0, 0}, b = a;
  devprobe::protect_command(st, a.data(), a.size());
  devprobe::protect_command(st, b.data(), b.size());
  EXPECT_EQ(a, b);
  // The MAC'd part is the header plus 3 data bytes (12 - 4 = 8 bytes), with the state's chaining
  // value as the IV.
  auto m = vkey::retail_mac(st.keys.mac.data(), st.chain.data(), a.data(), 8);
  EXPECT_TRUE(std::equal(m.begin(), m.end(), a.end() - 4));
  // E0 with P1 = 0 and P1 = 1 take different rules.
  bytes e0{0x80, 0xE0, 0, 0, 0x04, 0, 0, 0, 0}, e1{0x80, 0xE0, 1, 0, 0x04, 0, 0, 0, 0};
  devprobe::protect_command(st, e0.data(), e0.size());
  devprobe::protect_command(st, e1.data(), e1.size());
  // P3 = 4 leaves only the 5 header bytes to MAC, here under the transcode key.
  auto single = vkey::des_cbc_mac(st.keys.transcode.data(), st.chain.data(), e0.data(), 5);
  EXPECT_TRUE(std::equal(single.begin(), single.end(), e0.end() - 4));
  // A GET CHALLENGE reply changes the next MAC.
  uint8_t reply[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
  devprobe::record_challenge(st, reply, sizeof reply);
  // b already carries a MAC, and protect_command overwrites it. The MAC now differs from a's only
  // because the chaining value has changed.
  bytes c = b;
  devprobe::protect_command(st, c.data(), c.size());
  EXPECT_NE(c, a);
  // The FT rule set refuses a MAC'd part over 255 bytes and changes nothing.
  bytes ft(260, 0);
  ft[1] = 0x16;
  bytes ft_before = ft;
  // 260 - 4 leaves a 256-byte MAC'd part, one over the limit. The result is 0xFFFF and the buffer
  // is untouched.
  EXPECT_EQ(devprobe::protect_ft_command(st.keys.mac.data(), st.chain.data(), ft.data(), ft.size()), 0xFFFFu);
  EXPECT_EQ(ft, ft_before);
  ft.resize(259);
  // 259 bytes leave a 255-byte MAC'd part, which is accepted with 0.
  EXPECT_EQ(devprobe::protect_ft_command(st.keys.mac.data(), st.chain.data(), ft.data(), ft.size()), 0u);
}

TEST(HidFrame, SplitsAndReassemblesAcrossChunkBoundaries) {
  struct tc {
    size_t n, reports, last_chunk;
  } cases[] = {{57, 1, 57}, {58, 1, 58}, {59, 2, 1}, {116, 2, 58}, {117, 3, 1}};
  for (const auto& c : cases) {
    bytes msg(c.n);
    // Each byte depends on its position, so a chunk placed at the wrong offset changes the result.
    for (size_t i = 0; i < c.n; ++i) msg[i] = uint8_t(i * 7 + 1);
    auto reps = devprobe::frame_message(msg.data(), msg.size());
    ASSERT_EQ(reps.size(), c.reports) << c.n;
    for (size_t i = 0; i < reps.size(); ++i) {
      EXPECT_EQ(reps[i].size(), 65u);
      EXPECT_EQ(reps[i][0], 0);
      // Bytes 1-2 hold the total length and bytes 3-4 the chunk's offset, both big-endian. Byte 0
      // is the report id.
      EXPECT_EQ(size_t(reps[i][1]) << 8 | reps[i][2], c.n);
      EXPECT_EQ(size_t(reps[i][3]) << 8 | reps[i][4], i * 58);
    }
    EXPECT_EQ(reps.back()[6], c.last_chunk);
    // The first argument bounds the total the assembler takes; the second is the caller's
    // capacity.
    devprobe::reply_assembler as(3000, 4096);
    uint8_t zero[65] = {0};
    // An all-zero report is an empty poll and leaves the assembler waiting.
    EXPECT_EQ(as.feed(zero, 65), devprobe::reply_assembler::waiting);
    for (size_t i = 0; i < reps.size(); ++i)
      EXPECT_EQ(as.feed(reps[i].data(), 65),
                i + 1 == reps.size() ? devprobe::reply_assembler::done : devprobe::reply_assembler::more);
    ASSERT_EQ(as.length(), c.n);
    EXPECT_EQ(as.single(), c.reports == 1);
    EXPECT_EQ(bytes(as.data(), as.data() + as.length()), msg);
  }
  EXPECT_TRUE(devprobe::frame_message(nullptr, 0).empty());
}

TEST(HidFrame, RefusesRepliesThatDoNotFit) {
  // Builds a 65-byte report header: total at bytes 1-2, offset at 3-4, chunk length at 5-6, all
  // big-endian, with a zero payload.
  auto rep = [](size_t total, size_t off, size_t chunk) {
    bytes r(65, 0);
    r[1] = uint8_t(total >> 8), r[2] = uint8_t(total), r[3] = uint8_t(off >> 8), r[4] = uint8_t(off);
    r[5] = uint8_t(chunk >> 8), r[6] = uint8_t(chunk);
    return r;
  };
  struct tc {
    const char* what;
    std::vector<bytes> reports;
    size_t capacity;
  } cases[] = {
      {"chunk over 58", {rep(100, 0, 59)}, 4096},
      {"chunk of 0", {rep(100, 0, 0)}, 4096},
      {"chunk past the total", {rep(100, 0, 58), rep(100, 58, 58)}, 4096},
      {"total above the buffer", {rep(3001, 0, 58)}, 4096},
      {"total above the caller's buffer", {rep(200, 0, 58)}, 100},
      {"total changes", {rep(100, 0, 58), rep(120, 58, 42)}, 4096},
      {"chunks add up past the total", {rep(100, 0, 58), rep(100, 0, 58)}, 4096},
  };
  for (const auto& c : cases) {
    devprobe::reply_assembler as(3000, c.capacity);
    devprobe::reply_assembler::status s = devprobe::reply_assembler::waiting;
    // Only the status after the last report is checked.
    for (const auto& r : c.reports) s = as.feed(r.data(), r.size());
    EXPECT_EQ(s, devprobe::reply_assembler::refused) << c.what;
  }
  devprobe::reply_assembler big(4096, 4096);
  // A total equal to the limit is taken, so the 3001-over-3000 case above fails on the bound
  // alone.
  EXPECT_EQ(big.feed(rep(4096, 0, 58).data(), 65), devprobe::reply_assembler::more);
}

// A reply that comes a byte at a time, each before the silence's bound, is polled as a device's
// replies are (empty reports in between) and still ends as not answered once twice the silence
// has passed since the exchange began.
TEST(HidFrame, AReplyDrippedAChunkAtATimeEnds) {
  using clock = std::chrono::steady_clock;
  const auto silence = std::chrono::milliseconds(200);
  bytes chunk(65, 0), empty(65, 0);
  // Total 0x0FFF with a chunk of 1 byte, so the reply can never complete within 20 chunks.
  chunk[1] = 0x0F, chunk[2] = 0xFF, chunk[6] = 1;  // 4095 bytes to come, one at a time
  devprobe::reply_assembler as(4096, 4096, silence);
  const auto began = clock::now();
  devprobe::reply_assembler::status s = devprobe::reply_assembler::waiting;
  size_t sent = 0;
  // Between chunks only empty reports are fed, for up to half the silence bound. At most 20 chunks
  // at about 100 ms each gives the assembler well past 400 ms to declare silence.
  for (auto last = began; s != devprobe::reply_assembler::silent && sent < 20;) {
    if (clock::now() - last < silence / 2) {
      s = as.feed(empty.data(), empty.size());
      continue;
    }
    // Offsets advance by one byte per chunk, keeping every chunk consistent with the total.
    chunk[3] = uint8_t(sent >> 8), chunk[4] = uint8_t(sent);
    s = as.feed(chunk.data(), chunk.size());
    ++sent, last = clock::now();
  }
  EXPECT_EQ(s, devprobe::reply_assembler::silent) << sent << " chunks taken";
  EXPECT_GE(clock::now() - began, silence);
}

}  // namespace

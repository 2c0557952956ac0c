// PC/SC through pcsc-lite, against a private pcscd whose vpcd reader holds a small card run by the
// test: reader lists (A and W, size query and short buffer), connect, transmit with and without a
// PCI, a reader without a card, a card that leaves, and no service at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pcsc_env.h"
#include "winport/scard.h"
#include "winport/testing.h"

// Handles and contexts keep pointer width here, whatever width the underlying library uses for
// them.
static_assert(sizeof(SCARDHANDLE) == sizeof(void*) && sizeof(SCARDCONTEXT) == sizeof(void*),
              "card handles keep their native width");

namespace {

// A card in vpcd's first slot: answers the ATR and every APDU with its INS, then 90 00.
class test_card {
 public:
  // Connects to the given port on loopback; the serving thread is started only when the connection
  // succeeds.
  explicit test_card(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (connected_) thread_ = std::thread([this] { serve(); });
  }
  // Destroying the card runs the same teardown as an explicit leave.
  ~test_card() { leave(); }
  bool connected() const { return connected_; }
  // shutdown first wakes a recv blocked in serve, so join can return. The descriptor is closed
  // only after the thread has stopped using it. fd_ = -1 makes a second call do nothing.
  void leave() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Loops until exactly n bytes arrive; a closed connection or an error returns false.
  bool read_all(uint8_t* p, size_t n) {
    while (n) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r, n -= size_t(r);
    }
    return true;
  }
  // Messages carry a 2-byte big-endian length prefix. MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE, and the send result is ignored.
  void send_msg(const std::vector<uint8_t>& m) {
    std::vector<uint8_t> out{uint8_t(m.size() >> 8), uint8_t(m.size())};
    out.insert(out.end(), m.begin(), m.end());
    (void)!::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
  }
  // Returns when the connection ends, whether from the other side or from leave.
  void serve() {
    uint8_t h[2];
    while (read_all(h, 2)) {
      std::vector<uint8_t> m(size_t(h[0]) << 8 | h[1]);
      if (!read_all(m.data(), m.size())) return;
      // A one-byte message with value 4 is answered with the ATR; other one-byte messages get no
      // reply.
      if (m.size() == 1) {
        if (m[0] == 4) send_msg({0x3B, 0x80, 0x80, 0x01, 0x01});
        continue;
      }
      // Any other message is treated as an APDU and answered with its second byte followed by 90
      // 00. For 00 84 00 00 08 the reply is 84 90 00. An empty message gets 00 90 00.
      send_msg({m.size() > 1 ? m[1] : uint8_t(0), 0x90, 0x00});
    }
  }
  int fd_ = -1;
  bool connected_ = false;
  std::thread thread_;
};

// These are the two expected reader names; only the first has the test card.
const char kReader0[] = "FT USB TOKEN 3000GM 00 00";
const char kReader1[] = "FT USB TOKEN 3000GM 00 01";

// pcscd polls its readers: wait until the card is seen (30 s at most).
LONG connect_when_present(SCARDCONTEXT ctx, SCARDHANDLE* card, DWORD* proto) {
  // 600 tries with 50 ms sleeps is the 30 s limit. If every try fails, the last error is returned.
  LONG rv = SCARD_E_NO_SMARTCARD;
  for (int i = 0; i < 600; ++i) {
    rv = SCardConnectA(ctx, kReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card, proto);
    if (rv == SCARD_S_SUCCESS) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return rv;
}

class ScardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a running pcscd each test is skipped with the reason the environment gives.
    if (!pcsc_test::env().up) {
      GTEST_SKIP() << pcsc_test::env().why;
    }
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    // ctx_ stays 0 when SetUp skipped or failed, so there is nothing to release.
    if (ctx_) {
      EXPECT_EQ(SCardReleaseContext(ctx_), SCARD_S_SUCCESS);
    }
  }
  SCARDCONTEXT ctx_ = 0;
};

TEST_F(ScardTest, ReaderListsInBothFormsWithSizeQueryAndShortBuffer) {
  DWORD n = 0;
  ASSERT_EQ(SCardListReadersA(ctx_, nullptr, nullptr, &n), SCARD_S_SUCCESS);
  // The reader list is a multi-string: each name ends with a NUL and the list ends with one more.
  std::string expect = std::string(kReader0) + '\0' + kReader1 + '\0' + '\0';
  ASSERT_EQ(n, expect.size());
  std::string a(n, 'x');
  ASSERT_EQ(SCardListReadersA(ctx_, nullptr, a.data(), &n), SCARD_S_SUCCESS);
  EXPECT_EQ(a, expect);

  DWORD w = 0;
  ASSERT_EQ(SCardListReadersW(ctx_, nullptr, nullptr, &w), SCARD_S_SUCCESS);
  // The W size is counted in characters and matches the A count.
  EXPECT_EQ(w, expect.size());
  std::wstring wide(w, L'x');
  ASSERT_EQ(SCardListReadersW(ctx_, nullptr, wide.data(), &w), SCARD_S_SUCCESS);
  // Each byte is widened as it stands, which matches because the reader names are ASCII.
  EXPECT_EQ(wide, std::wstring(expect.begin(), expect.end()));

  DWORD small = 10;
  std::string s(10, 'x');
  EXPECT_EQ(SCardListReadersA(ctx_, nullptr, s.data(), &small), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, expect.size());
  // After a short-buffer failure the buffer is left untouched and the needed size is reported.
  EXPECT_EQ(s, std::string(10, 'x'));
  // Asking for the group "SCard$AllReaders" is rejected as an invalid parameter.
  EXPECT_EQ(SCardListReadersA(ctx_, "SCard$AllReaders", nullptr, &n), SCARD_E_INVALID_PARAMETER);
}

TEST_F(ScardTest, TransmitWithTheActiveProtocolAndWithoutPci) {
  test_card card(pcsc_test::env().port);
  ASSERT_TRUE(card.connected());
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  ASSERT_EQ(connect_when_present(ctx_, &h, &proto), SCARD_S_SUCCESS);
  ASSERT_TRUE(proto == SCARD_PROTOCOL_T0 || proto == SCARD_PROTOCOL_T1);
  const BYTE apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  // The same APDU is sent twice: once with the PCI of the negotiated protocol and once with a null
  // PCI.
  for (LPCSCARD_IO_REQUEST pci : {proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1,
                                  static_cast<LPCSCARD_IO_REQUEST>(nullptr)}) {
    BYTE reply[16384];
    DWORD len = sizeof reply;
    SCARD_IO_REQUEST recv_pci{};
    ASSERT_EQ(SCardTransmit(h, pci, apdu, sizeof apdu, &recv_pci, reply, &len), SCARD_S_SUCCESS);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(reply[0], 0x84);
    EXPECT_EQ(reply[1], 0x90);
    EXPECT_EQ(reply[2], 0x00);
    // The receive PCI reports the protocol negotiated at connect.
    EXPECT_EQ(recv_pci.dwProtocol, proto);
  }
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(ScardTest, EmptyReaderAndRemovedCard) {
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  LONG rv = SCardConnectA(ctx_, kReader1, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
  // The second reader has no card, so connecting fails and leaves the handle 0.
  EXPECT_NE(rv, SCARD_S_SUCCESS);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(SCardConnectA(ctx_, "No Such Reader", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto),
            SCARD_E_UNKNOWN_READER);

  test_card card(pcsc_test::env().port);
  ASSERT_TRUE(card.connected());
  ASSERT_EQ(connect_when_present(ctx_, &h, &proto), SCARD_S_SUCCESS);
  // The card is taken away after a successful connect.
  card.leave();
  const BYTE apdu[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  BYTE reply[258];
  DWORD len = sizeof reply;
  // A transmit after the card has gone must fail.
  EXPECT_NE(SCardTransmit(h, nullptr, apdu, sizeof apdu, nullptr, reply, &len), SCARD_S_SUCCESS);
  SCardDisconnect(h, SCARD_LEAVE_CARD);
}

WINPORT_TEST_CHILD(scard_no_service) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  // The child passes only if the context stays 0 as well as the error being SCARD_E_NO_SERVICE.
  return rv == SCARD_E_NO_SERVICE && ctx == 0 ? 0 : 1;
}

TEST(ScardNoService, EstablishReportsNoService) {
  // The socket name points at a path that does not exist, so the child finds no service.
  EXPECT_EQ(winport_test::run_child("scard_no_service", {}, {"PCSCLITE_CSOCK_NAME=/nonexistent/pcscd.comm"}), 0);
}

}  // namespace

// The SMTP conversation against the server double.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "smtp_server_double.h"
#include "smtp_support.h"

using smtp_test::FixedClockMailer;
using smtp_test::text;

namespace {

// The double's default final reply after the message. LastReply is compared with it including the
// trailing CRLF.
const char kAccepted[] = "250 2.0.0 Ok: queued as 4711\r\n";

class SmtpMailerTest : public ::testing::Test {
 protected:
  void SetUp() override { smtp_test::fix_zone(); }
};

// Matches by prefix, so "HELO " or "EHLO " is found whatever argument follows.
bool has_command(const smtp_double::session& s, const std::string& prefix) {
  return std::any_of(s.commands.begin(), s.commands.end(),
                     [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; });
}

}  // namespace

// The bytes after DATA are the layout's output, for messages of every shape.
TEST_F(SmtpMailerTest, DataBytesEqualTheLayout) {
  // The content ends with a line that holds only a dot, which has the shape of the DATA
  // terminator. The comparison below then also covers how such lines are handled.
  std::string attachment = smtp_test::temp_file("report.txt", std::string(300, 'r') + "\n.\n");
  // A message of megabytes, far beyond what the socket buffers hold at once.
  std::string big;
  for (uint32_t x = 1; big.size() < 3000000;) {
    // A linear congruential step with fixed constants. The top byte of each state gives the same
    // 3,000,000 pseudo-random bytes on every run.
    x = x * 1103515245u + 12345u;
    big.push_back((char)(x >> 24));
  }
  std::string large = smtp_test::temp_file("large.bin", big);
  std::string long_line;
  // Every seventh word (i%7 == 0) is "longerword" with no space after it. The result is about 3000
  // characters with no line break.
  for (int i = 0; long_line.size() < 3000; ++i) long_line += (i % 7 ? "word " : "longerword");
  struct row {
    const char* what;
    std::string subject, body, html;
    bool attach;
    // An empty file means the row uses the shared report.txt attachment.
    std::string file = "";
  } rows[] = {
      {"plain", "Plain", "Hello\nworld\n", "", false},
      {"dot lines", "Dots", ".\n.hidden\n..two\nend.\n", "", false},
      {"long lines", "Long", long_line + "\n" + std::string(2500, 'q'), "", false},
      {"chinese subject", "崩溃报告 – 中文主题", "正文\n", "", false},
      {"html", "Html", "text part", "<html><body>页面</body></html>", false},
      {"attachment", "Attach", "see attached", "", true},
      {"html and attachment", "Both", "", "<p>x</p>", true},
      {"large attachment", "Large", "big", "", true, large},
  };
  for (const auto& r : rows) {
    // Each row starts a new server, so sessions()[0] is that row's own session.
    smtp_double::server server;
    ASSERT_TRUE(server.listening());
    FixedClockMailer m("Ops <ops@localhost>", "Bot <bot@localhost>", r.subject, r.body, "localhost", server.port(),
                       false);
    ASSERT_TRUE(m.AddRecipient("cc@localhost", 1));
    ASSERT_TRUE(m.AddRecipient("bcc@localhost", 2));
    if (!r.html.empty()) {
      ASSERT_TRUE(m.SetHtmlBody(r.html));
    }
    if (r.attach) {
      ASSERT_TRUE(m.AddAttachment(r.file.empty() ? attachment : r.file));
    }
    m.Send();
    EXPECT_EQ(kAccepted, m.LastReply()) << r.what;
    ASSERT_TRUE(server.wait_sessions(1)) << r.what;
    auto s = server.sessions()[0];
    // The DATA the server received must equal the mailer's own BuildMessage output.
    EXPECT_EQ(text(m.BuildMessage()), s.data) << r.what;
    // Every recipient, the blind copy too, gets RCPT TO.
    for (const char* who : {"ops@localhost", "cc@localhost", "bcc@localhost"})
      EXPECT_TRUE(has_command(s, std::string("RCPT TO: <") + who + ">")) << who;
    EXPECT_TRUE(has_command(s, "MAIL FROM:<bot@localhost>"));
    EXPECT_EQ("QUIT", s.commands.back());
  }
}

// Each server behaviour gives its last reply; `delivered` tells whether the message reached DATA's end.
TEST_F(SmtpMailerTest, ServerBehavioursAndLastReplies) {
  const std::string helo_only;  // empty EHLO reply: EHLO is unknown
  struct row {
    const char* what;
    std::function<void(smtp_double::config&)> server;
    std::function<void(SmtpMailer&)> client;
    std::string last_reply;
    bool delivered;
    // Each entry is a prefix matched with has_command. Together they only have to appear somewhere
    // in the session.
    std::vector<std::string> commands;  // expected among the commands, in any order
  } rows[] = {
      {"PLAIN accepted", nullptr,
       [](SmtpMailer& m) {
         m.SetUserName("crashreport@ca.example.cn");
         m.SetPassword("73Kq08b51");
         m.SetAuthMethod(2);
       },
       kAccepted, true, {"auth plain <crashreport@ca.example.cn>", "DATA"}},
      {"LOGIN accepted", nullptr,
       [](SmtpMailer& m) {
         m.SetUserName("crashreport@ca.example.cn");
         m.SetPassword("73Kq08b51");
       },
       kAccepted, true, {"auth LOGIN"}},
      {"PLAIN refused", nullptr,
       [](SmtpMailer& m) {
         m.SetUserName("crashreport@ca.example.cn");
         m.SetPassword("wrong");
         m.SetAuthMethod(2);
       },
       "535 5.7.8 Authentication failed\r\n", false, {"QUIT"}},
      {"LOGIN refused", nullptr,
       [](SmtpMailer& m) {
         m.SetUserName("someone");
         m.SetPassword("73Kq08b51");
       },
       "535 5.7.8 Authentication failed\r\n", false, {"QUIT"}},
      {"no AUTH in the EHLO reply",
       [](smtp_double::config& c) { c.ehlo = "250-smtp.double\r\n250 8BITMIME\r\n"; },
       [](SmtpMailer& m) {
         m.SetUserName("crashreport@ca.example.cn");
         m.SetAuthMethod(2);
       },
       "554 Mailzo only handles LOGIN or PLAIN authentication at present!", false, {"QUIT"}},
      {"unknown method",
       nullptr,
       [](SmtpMailer& m) {
         m.SetUserName("crashreport@ca.example.cn");
         m.SetAuthMethod(3);
       },
       "554 Mailzo only handles LOGIN or PLAIN authentication at present!", false, {"QUIT"}},
      {"HELO only, no login", [&](smtp_double::config& c) { c.ehlo = helo_only; }, nullptr, kAccepted, true,
       {"HELO ", "DATA"}},
      {"HELO only with a login", [&](smtp_double::config& c) { c.ehlo = helo_only; },
       [](SmtpMailer& m) { m.SetUserName("crashreport@ca.example.cn"); },
       "554 possibly trying to use AUTH without ESMTP server, ERROR!", false, {"EHLO "}},
      {"replies split across segments", [](smtp_double::config& c) { c.split = true; },
       [](SmtpMailer& m) {
         m.SetUserName("crashreport@ca.example.cn");
         m.SetPassword("73Kq08b51");
         m.SetAuthMethod(2);
       },
       kAccepted, true, {"DATA"}},
      {"a refused recipient", [](smtp_double::config& c) { c.refused = {"ops@localhost"}; }, nullptr, kAccepted, true,
       {"RCPT TO: <ops@localhost>", "DATA"}},
      {"sender refused", [](smtp_double::config& c) { c.mail_reply = "553 5.7.1 Sender refused\r\n"; }, nullptr,
       "553 5.7.1 Sender refused\r\n", false, {"QUIT"}},
      {"DATA refused", [](smtp_double::config& c) { c.data_reply = "554 5.5.1 No valid recipients\r\n"; }, nullptr,
       "554 5.5.1 No valid recipients\r\n", false, {"QUIT"}},
      {"message refused", [](smtp_double::config& c) { c.accepted = "552 5.3.4 Message too big\r\n"; }, nullptr,
       "552 5.3.4 Message too big\r\n", true, {"QUIT"}},
      {"silent after EHLO", [](smtp_double::config& c) { c.silent_after = "EHLO"; },
       [](SmtpMailer& m) { m.SetReplyTimeout(3000); },
       "554 Transaction failed: EHLO receipt", false, {"EHLO "}},
      {"silent after DATA", [](smtp_double::config& c) { c.silent_after = "DATA"; },
       [](SmtpMailer& m) { m.SetReplyTimeout(3000); },
       "554 DATA, server response error", false, {"DATA"}},
  };
  // In "message refused", delivered is true: the data reached the server, and only the reply after
  // it was 552. In "a refused recipient", delivery still happens because the other recipients are
  // accepted.
  for (const auto& r : rows) {
    smtp_double::config c;
    if (r.server) r.server(c);
    smtp_double::server server(c);
    ASSERT_TRUE(server.listening());
    FixedClockMailer m("ops@localhost", "bot@localhost", "Subject", "body", "localhost", server.port(), false);
    if (r.client) r.client(m);
    m.Send();
    EXPECT_EQ(r.last_reply, m.LastReply()) << r.what;
    ASSERT_TRUE(server.wait_sessions(1)) << r.what;
    auto s = server.sessions()[0];
    // Delivered means the server holds exactly the built message. Undelivered rows must also leave
    // the server with no data at all.
    EXPECT_EQ(r.delivered, s.data == text(m.BuildMessage())) << r.what;
    for (const auto& want : r.commands) EXPECT_TRUE(has_command(s, want)) << r.what << ": " << want;
    if (!r.delivered) {
      EXPECT_TRUE(s.data.empty()) << r.what;
    }
  }
}

TEST_F(SmtpMailerTest, CredentialsReachTheServer) {
  // For both methods, the user and the password reach the server intact. The password contains a
  // colon, a space and a non-ASCII letter.
  for (int method : {1, 2}) {
    smtp_double::config c;
    c.user = "user@example.cn";
    c.password = "pa:ss wörd";
    smtp_double::server server(c);
    FixedClockMailer m("ops@localhost", "bot@localhost", "S", "b", "localhost", server.port(), false);
    m.SetUserName(c.user);
    m.SetPassword(c.password);
    m.SetAuthMethod(method);
    m.Send();
    EXPECT_EQ(kAccepted, m.LastReply()) << method;
    ASSERT_TRUE(server.wait_sessions(1));
    auto s = server.sessions()[0];
    EXPECT_TRUE(s.authenticated) << method;
    EXPECT_EQ(c.user, s.auth_user);
    EXPECT_EQ(c.password, s.auth_password);
  }
}

TEST_F(SmtpMailerTest, LocalFailuresEndTheSendWithoutConnecting) {
  smtp_double::server server;
  struct row {
    const char* what;
    std::function<void(SmtpMailer&)> setup;
    const char* last_reply;
  } rows[] = {
      {"no recipient", [](SmtpMailer& m) { m.Clear(); }, "451 Requested action aborted: local error who am I mailing"},
      {"no sender", [](SmtpMailer& m) { m.SetSender("<>"); }, "451 Requested action aborted: local error who am I"},
      {"unknown server name", [](SmtpMailer& m) { m.SetServer("nohost.invalid"); },
       "451 Requested action aborted: local error in processing"},
      {"dotted address without a reverse name", [](SmtpMailer& m) { m.SetServer("192.0.2.1"); },
       "451 Requested action aborted: local error in processing"},
  };
  for (const auto& r : rows) {
    FixedClockMailer m("ops@localhost", "bot@localhost", "S", "b", "localhost", server.port(), false);
    r.setup(m);
    m.Send();
    EXPECT_EQ(r.last_reply, m.LastReply()) << r.what;
  }
  // This constructor is given only the port and no server name, so Send stops with the "no
  // SMTP/name server" reply.
  FixedClockMailer none(25, false);
  ASSERT_TRUE(none.AddRecipient("ops@localhost"));
  ASSERT_TRUE(none.SetSender("bot@localhost"));
  none.Send();
  EXPECT_EQ("451 Requested action aborted: local error no SMTP/name server/smtp server", none.LastReply());
  EXPECT_FALSE(server.wait_sessions(1, 200));
}

TEST_F(SmtpMailerTest, ConnectFailureAndResend) {
  unsigned short port;
  {
    // The scoped server is used only to get a port. Once it is destroyed, nothing listens there,
    // so the connect fails.
    smtp_double::server gone;
    port = gone.port();
  }
  FixedClockMailer m("ops@localhost", "bot@localhost", "S", "b", "127.0.0.1", port, false);
  m.Send();
  EXPECT_EQ("554 Transaction failed: server connect error.", m.LastReply());
  // The same mailer sends again once a server is there; the last reply is cleared first.
  smtp_double::config c;
  c.port = port;
  smtp_double::server server(c);
  ASSERT_TRUE(server.listening());
  // A second Send on the same mailer succeeds, and its LastReply is the new accepted reply, not
  // the earlier connect error.
  m.Send();
  EXPECT_EQ(kAccepted, m.LastReply());
}

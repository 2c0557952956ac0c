// The MX query, the reading of its answer, and mail sent to the exchangers it names.
#include <gtest/gtest.h>

#include "Smtp/SmtpDns.h"
#include "dns_responder_double.h"
#include "smtp_server_double.h"
#include "smtp_support.h"

using smtp_test::FixedClockMailer;

namespace {

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::vector<std::string> parse(const std::string& reply, bool* ok = nullptr) {
  std::vector<std::string> names{"left over"};
  bool r = ParseMxReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), names);
  if (ok) *ok = r;
  return names;
}

std::string query_for(const std::string& domain) {
  std::vector<uint8_t> q;
  EXPECT_TRUE(BuildMxQuery(domain, q));
  return str(q);
}

std::string ip_of(const SmtpServerAddress& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.address.sin_addr, text, sizeof(text));
  return text;
}

}  // namespace

TEST(SmtpMx, QueryBytes) {
  const std::string header("\x01\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  const std::string tail("\x00\x0f\x00\x01", 4);
  EXPECT_EQ(header + std::string("\x02" "ca\x07" "example\x02" "cn\x00", 15) + tail, query_for("ca.example.cn"));
  // A domain ending with "." ends with its empty label and gets no second zero byte.
  EXPECT_EQ(header + std::string("\x01" "a\x01" "b\x00", 5) + tail, query_for("a.b."));
  std::vector<uint8_t> q;
  EXPECT_FALSE(BuildMxQuery(std::string(64, 'l') + ".cn", q));
  std::string long_domain;
  while (long_domain.size() < 500) long_domain += std::string(60, 'd') + ".";
  EXPECT_FALSE(BuildMxQuery(long_domain, q));
}

TEST(SmtpMx, ReplyParsing) {
  const std::string q = query_for("mail.cn");
  bool ok = false;
  // Preferences 20 and 10: kept in the order of the answer; names compressed against the question.
  EXPECT_EQ((std::vector<std::string>{"mx2.mail.cn", "mx1.mail.cn"}),
            parse(dns_double::answer(q, {{15, 20, "mx2.mail.cn"}, {15, 10, "mx1.mail.cn"}}), &ok));
  EXPECT_TRUE(ok);
  // An exchanger given only as a pointer is read in full, and the record after it correctly.
  EXPECT_EQ((std::vector<std::string>{"mail.cn", "other.net"}),
            parse(dns_double::answer(q, {{15, 5, "mail.cn"}, {1, 0, std::string("\x7f\0\0\x01", 4)},
                                         {15, 6, "other.net"}})));
  // Only other types: true, nothing.
  EXPECT_TRUE(parse(dns_double::answer(q, {{1, 0, std::string("\x7f\0\0\x01", 4)}, {16, 0, "\x03txt"}}), &ok).empty());
  EXPECT_TRUE(ok);
  // Name error, and too short to hold a header: false.
  parse(dns_double::answer(q, {}, 3), &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(parse(std::string("\x01\x01\x81\x80", 4), &ok).empty());
  EXPECT_FALSE(ok);

  // Damaged answers end the walk and keep what was read before.
  std::string good = dns_double::answer(q, {{15, 1, "a.mail.cn"}, {15, 2, "b.mail.cn"}});
  struct row {
    const char* what;
    std::string reply;
    std::vector<std::string> names;
  } rows[] = {
      {"cut in the second record", good.substr(0, good.size() - 3), {"a.mail.cn"}},
      {"counts beyond the records", [&] {
         std::string r = good;
         r[7] = 9;
         return r;
       }(), {"a.mail.cn", "b.mail.cn"}},
      {"pointer loop", [&] {
         std::string r = dns_double::answer(q, {{15, 1, "a.mail.cn"}, {15, 2, "b.mail.cn"}});
         size_t last = r.size() - 2;  // the pointer ending the second exchanger
         r[last] = (char)0xC0;
         r[last + 1] = (char)(last - 2);  // to the label "b", which comes back here
         return r;
       }(), {"a.mail.cn"}},
      {"pointer into the header", [&] {
         std::string r = good;
         r[r.size() - 1] = 2;
         return r;
       }(), {"a.mail.cn"}},
      {"label past the end", [&] {
         std::string r = good;
         r[r.size() - 4] = 60;
         return r;
       }(), {"a.mail.cn"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.names, parse(r.reply, &ok)) << r.what;
    EXPECT_TRUE(ok) << r.what;
  }
}

TEST(SmtpMx, LookupAgainstTheNameServer) {
  struct row {
    const char* what;
    dns_double::responder answer;
    bool result;
    std::vector<std::string> addresses;
  } rows[] = {
      {"two exchangers in answer order",
       [](const std::string& q) { return dns_double::answer(q, {{15, 20, "127.0.0.2"}, {15, 10, "127.0.0.3"}}); },
       true, {"127.0.0.2", "127.0.0.3"}},
      {"a name that does not resolve is skipped",
       [](const std::string& q) {
         return dns_double::answer(q, {{15, 1, "nohost.invalid"}, {15, 2, "localhost"}});
       },
       true, {"127.0.0.1"}},
      {"only other types", [](const std::string& q) { return dns_double::answer(q, {{1, 0, "\x7f\0\0\x01"}}); }, true, {}},
      {"name error", [](const std::string& q) { return dns_double::answer(q, {}, 3); }, false, {}},
      {"silence", [](const std::string&) { return std::string(); }, false, {}},
  };
  for (const auto& r : rows) {
    dns_double::server dns(r.answer);
    FixedClockMailer m("ops@localhost", "bot@localhost", "S", "b", "127.0.0.1", 2525, true);
    m.SetNameServerPort(dns.port());
    m.SetReplyTimeout(3000);
    std::vector<SmtpServerAddress> candidates(3);
    EXPECT_EQ(r.result, m.LookupMxHosts(candidates)) << r.what;
    std::vector<std::string> got;
    for (const auto& c : candidates) {
      got.push_back(ip_of(c));
      EXPECT_EQ(htons(2525), c.address.sin_port);
      EXPECT_EQ(AF_INET, c.address.sin_family);
    }
    EXPECT_EQ(r.addresses, got) << r.what;
    ASSERT_EQ(1u, dns.queries().size()) << r.what;
    EXPECT_EQ(query_for("localhost"), dns.queries()[0]) << r.what;
  }
  // An unknown name server: the mail domain's own address.
  FixedClockMailer m("ops@localhost", "bot@localhost", "S", "b", "nohost.invalid", 2525, true);
  std::vector<SmtpServerAddress> candidates;
  EXPECT_TRUE(m.LookupMxHosts(candidates));
  ASSERT_EQ(1u, candidates.size());
  EXPECT_EQ("127.0.0.1", ip_of(candidates[0]));
}

TEST(SmtpMx, SendGoesToTheExchangersInOrder) {
  // The first exchanger has nobody listening; the second takes the mail on the same port.
  smtp_double::config c;
  c.listen_address = "127.0.0.3";
  smtp_double::server server(c);
  ASSERT_TRUE(server.listening());
  dns_double::server dns([](const std::string& q) {
    return dns_double::answer(q, {{15, 20, "127.0.0.2"}, {15, 10, "127.0.0.3"}});
  });
  FixedClockMailer m("ops@localhost", "bot@localhost", "S", "b", "127.0.0.1", server.port(), true);
  m.SetNameServerPort(dns.port());
  m.Send();
  EXPECT_EQ("250 2.0.0 Ok: queued as 4711\r\n", m.LastReply());
  ASSERT_TRUE(server.wait_sessions(1));
  EXPECT_EQ(smtp_test::text(m.BuildMessage()), server.sessions()[0].data);

  // Failed lookups and empty lists end the send before any connection.
  for (auto responder : std::vector<dns_double::responder>{
           [](const std::string& q) { return dns_double::answer(q, {}, 3); },
           [](const std::string& q) { return dns_double::answer(q, {{1, 0, "\x7f\0\0\x01"}}); }}) {
    dns_double::server failing(responder);
    FixedClockMailer f("ops@localhost", "bot@localhost", "S", "b", "127.0.0.1", server.port(), true);
    f.SetNameServerPort(failing.port());
    f.Send();
    EXPECT_EQ("451 Requested action aborted: No MX records ascertained", f.LastReply());
  }
  EXPECT_FALSE(server.wait_sessions(2, 200));
}

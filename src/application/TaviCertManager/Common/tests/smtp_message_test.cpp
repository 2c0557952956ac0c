// The message text of the mailer, its encodings and address rules.
#include <gtest/gtest.h>

#include "smtp_support.h"

using smtp_test::FixedClockMailer;
using smtp_test::kDateLine;
using smtp_test::text;

namespace {

const std::string kOuter = "bounds=_NextP_0056wi_0_8_ty789432_tp";
const std::string kInner = "inner_jfd_0078hj_0_8_part_tp";

// Copies a string into a char vector, the form that NormaliseText and the vector overload of
// Base64Encode take.
std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

class SmtpMessage : public ::testing::Test {
 protected:
  // Fixes the time zone through the support header so that the Date header of each built message
  // equals kDateLine.
  void SetUp() override { smtp_test::fix_zone(); }
};

}  // namespace

TEST_F(SmtpMessage, Base64LinesOf76) {
  // Nineteen groups of "YWFh", each the encoding of "aaa", give 76 characters for 57 input bytes.
  // That is the longest encoded line, after which a break is expected.
  const std::string line57 = [] {
    std::string s;
    for (int i = 0; i < 19; ++i) s += "YWFh";
    return s;
  }();
  // With breaks set, a full 76-character line is followed by CRLF even at the end of the input.
  // For 58 bytes, 57 fill the first line and the one byte left becomes "YQ==". 114 bytes are
  // exactly two full lines, so both end with CRLF. With breaks off, the same 114 bytes run on as
  // one line.
  struct row {
    std::string in;
    bool breaks;
    std::string out;
  } rows[] = {
      {"", true, ""},
      {"f", true, "Zg=="},
      {"fo", true, "Zm8="},
      {"foo", true, "Zm9v"},
      {"foobar", false, "Zm9vYmFy"},
      // 56 bytes make a 76-character line whose last group is partial: no line break.
      {std::string(56, 'a'), true, line57.substr(0, 72) + "YWE="},
      {std::string(57, 'a'), true, line57 + "\r\n"},
      {std::string(58, 'a'), true, line57 + "\r\nYQ=="},
      {std::string(114, 'a'), true, line57 + "\r\n" + line57 + "\r\n"},
      {std::string(114, 'a'), false, line57 + line57},
  };
  for (const auto& r : rows) {
    // Both overloads must agree. The size and flag in the failure message identify the failing
    // row.
    EXPECT_EQ(r.out, Base64Encode(r.in, r.breaks)) << r.in.size() << " " << r.breaks;
    EXPECT_EQ(r.out, text(Base64Encode(bytes(r.in), r.breaks))) << r.in.size();
  }
}

// NormaliseText turns a bare LF into CRLF and doubles a dot that begins a line, as SMTP data
// requires. A lone CR counts as no line end, so the dot after it stays single.
TEST_F(SmtpMessage, NormaliseTextLineEndsAndDots) {
  struct row {
    std::string in, out;
  } rows[] = {
      {"a\n.b", "a\r\n..b"},
      {".", ".."},
      {"\nx", "\r\nx"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {".a\n.b\n\n.", "..a\r\n..b\r\n\r\n.."},
      {"a.b\r.c", "a.b\r.c"},  // a lone carriage return ends no line
  };
  for (const auto& r : rows) {
    std::vector<char> v = bytes(r.in);
    SmtpMailer::NormaliseText(v);
    EXPECT_EQ(r.out, text(v)) << r.in;
  }
}

// A line may hold 998 characters plus one more before a break is forced. Where blanks exist, the
// break goes after the last one, so the blank opens the next line. With 10 letters, a blank and
// 1500 letters, the break falls after position 11. The 1500 letters then split as 998 and 502. A
// dot pushed onto a new line by a break is stuffed like any other leading dot.
TEST_F(SmtpMessage, NormaliseTextBreaksLongLines) {
  const std::string x998(998, 'x');
  struct row {
    const char* what;
    std::string in, out;
  } rows[] = {
      {"999 bytes stay whole", std::string(999, 'x'), std::string(999, 'x')},
      {"a blank 999th begins the next line", x998 + " " + std::string(10, 'y'), x998 + "\r\n " + std::string(10, 'y')},
      {"break after the last blank, then at 998",
       std::string(10, 'a') + " " + std::string(1500, 'b'),
       std::string(10, 'a') + " \r\n" + std::string(998, 'b') + "\r\n" + std::string(502, 'b')},
      {"a line of exactly 998 is kept", x998 + "\r\n" + x998 + "\r\n", x998 + "\r\n" + x998 + "\r\n"},
      {"a broken-off line beginning with a dot is stuffed", x998 + ".\r\n" + std::string(10, 'z'),
       x998 + "\r\n..\r\n" + std::string(10, 'z')},
  };
  for (const auto& r : rows) {
    std::vector<char> v = bytes(r.in);
    SmtpMailer::NormaliseText(v);
    EXPECT_EQ(r.out, text(v)) << r.what;
  }
  // Longer text with blanks everywhere: no line goes beyond 998 characters, and taking the inserted
  // breaks out gives the text back.
  std::string words;
  // Builds words of 1 to 13 repeated letters, each followed by a blank, until there are at least
  // 5000 bytes.
  for (int i = 0; words.size() < 5000; ++i) words += std::string(1 + i % 13, (char)('a' + i % 26)) + " ";
  std::vector<char> v = bytes(words);
  SmtpMailer::NormaliseText(v);
  std::string out = text(v), joined;
  size_t start = 0;
  // Splits the output at each CRLF, checks that every line is at most 998 characters, and joins
  // the pieces. The input has no line ends, so getting it back proves that only CRLFs were
  // inserted.
  for (size_t end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 998u);
    joined += out.substr(start, end - start);
  }
  joined += out.substr(start);
  EXPECT_EQ(words, joined);
}

// ParseAddress returns the name first and the address second. A name before '<' keeps its trailing
// blank. After '>', the rows show one character skipped and trailing blanks trimmed, so "x" yields
// no name and "-Bob" yields "Bob". Unmatched or reversed brackets give two empty strings. DomainOf
// returns what follows the first '@', and empty when there is no '@' or nothing after it.
TEST_F(SmtpMessage, ParseAddressAndDomain) {
  struct row {
    std::string in, name, address;
  } rows[] = {
      {"", "", ""},
      {"a@b.cn", "", "a@b.cn"},
      {"<a@b.cn>", "", "a@b.cn"},
      {"Bob <a@b.cn>", "Bob ", "a@b.cn"},
      {"<a@b.cn> Bob", "Bob", "a@b.cn"},
      {"<a@b.cn> Bob ", "Bob", "a@b.cn"},
      {"<a@b.cn>x", "", "a@b.cn"},
      {"<a@b.cn>-Bob", "Bob", "a@b.cn"},
      {"Bob a@b.cn>", "", ""},
      {"Bob <a@b.cn", "", ""},
      {">a@b.cn<", "", ""},
  };
  for (const auto& r : rows) {
    auto p = SmtpMailer::ParseAddress(r.in);
    EXPECT_EQ(r.name, p.first) << r.in;
    EXPECT_EQ(r.address, p.second) << r.in;
  }
  EXPECT_EQ("b.cn", SmtpMailer::DomainOf("a@b.cn"));
  EXPECT_EQ("b@c", SmtpMailer::DomainOf("a@b@c"));
  EXPECT_EQ("", SmtpMailer::DomainOf("ab"));
  EXPECT_EQ("", SmtpMailer::DomainOf("a@"));
}

TEST_F(SmtpMessage, PlainMessageHeadersAndBody) {
  // The first address is the main recipient. For AddRecipient, type 0 joins To, type 1 goes to Cc,
  // and type 2 appears in no header. The sender's name is kept in parentheses with its trailing
  // blank. The body is normalised and closed by CRLF, dot, CRLF.
  FixedClockMailer m("Ann <ann@x.cn>", "Crash Bot <bot@x.cn>", "Hello", "a\n.b", "localhost", 25, false);
  ASSERT_TRUE(m.AddRecipient("bob@y.cn", 0));
  ASSERT_TRUE(m.AddRecipient("<cc@z.cn> Cc Person", 1));
  ASSERT_TRUE(m.AddRecipient("dd@w.cn", 2));
  std::string expected = "From: bot@x.cn (Crash Bot ) \r\nReply-To: bot@x.cn\r\nTo: ann@x.cn,\r\n bob@y.cn\r\n"
                         "Cc: cc@z.cn\r\n" +
                         std::string(kDateLine) + "Subject: Hello\r\n\r\na\r\n..b\r\n.\r\n";
  EXPECT_EQ(expected, text(m.BuildMessage()));
}

TEST_F(SmtpMessage, HtmlBodyAndAttachmentsLayout) {
  // The contents "XZ" and "{}\n" encode to "WFo=" and "e30K" in the expected text below.
  std::string xz = smtp_test::temp_file("dump.xz", "XZ");
  std::string info = smtp_test::temp_file("dumpInfo.txt", "{}\n");
  FixedClockMailer m("ops@x.cn", "bot@x.cn", "CrashReport", "", "localhost", 25, false);
  ASSERT_TRUE(m.AddAttachment(xz));
  ASSERT_TRUE(m.AddAttachment(info));
  ASSERT_TRUE(m.SetHtmlBody("<html><body></body></html>"));
  // With HTML present, an outer multipart/mixed part holds an inner multipart/alternative part.
  // The inner part holds an empty 7-bit plain text part, then the HTML in base64. The attachments
  // follow in the order added, each typed by its extension.
  std::string expected =
      "From: bot@x.cn\r\nReply-To: bot@x.cn\r\nTo: ops@x.cn\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"" + kOuter + "\"\r\n" + kDateLine +
      "Subject: CrashReport\r\n\r\n"
      "This is a MIME encapsulated message\r\n\r\n"
      "--" + kOuter + "\r\n"
      "Content-Type: multipart/alternative;\r\n\tboundary=\"" + kInner + "\"\r\n"
      "\r\n\r\n--" + kInner + "\r\n"
      "Content-type: text/plain; charset=iso-8859-1\r\nContent-transfer-encoding: 7BIT\r\n\r\n"
      "\r\n\r\n--" + kInner + "\r\n"
      "Content-type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "PGh0bWw+PGJvZHk+PC9ib2R5PjwvaHRtbD4="
      "\r\n\r\n--" + kInner + "--\r\n"
      "\r\n--" + kOuter + "\r\n"
      "Content-Type: application/X-other-1;\r\n\tname=\"dump.xz\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"dump.xz\"\r\n\r\nWFo="
      "\r\n\r\n--" + kOuter + "\r\n"
      "Content-Type: plain/txt;\r\n\tname=\"dumpInfo.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"dumpInfo.txt\"\r\n\r\ne30K"
      "\r\n\r\n--" + kOuter + "--\r\n"
      "\r\n.\r\n";
  EXPECT_EQ(expected, text(m.BuildMessage()));

  // The HTML part alone closes the outer part at once.
  ASSERT_TRUE(m.RemoveAttachment("/elsewhere/dump.xz"));
  // The removal just before succeeded with another directory, so attachments are matched by file
  // name. A second removal of the same file returns false.
  ASSERT_TRUE(m.RemoveAttachment(info));
  EXPECT_FALSE(m.RemoveAttachment(info));
  std::string html_only = text(m.BuildMessage());
  // With only the HTML part left, the inner closing boundary is followed at once by the outer
  // closing boundary.
  EXPECT_NE(std::string::npos, html_only.find("--" + kInner + "--\r\n\r\n--" + kOuter + "--\r\n\r\n.\r\n"));
}

TEST_F(SmtpMessage, AttachmentsWithoutHtmlFollowTheTextPart) {
  // Three zero bytes encode to "AAAA".
  std::string a = smtp_test::temp_file("a.bin", std::string(3, '\0'));
  FixedClockMailer m("ops@x.cn", "bot@x.cn", "S", "body", "localhost", 25, false);
  ASSERT_TRUE(m.AddAttachment(a));
  std::string msg = text(m.BuildMessage());
  std::string body = "This is a MIME encapsulated message\r\n\r\n--" + kOuter +
                     "\r\nContent-type: text/plain; charset=iso-8859-1\r\nContent-transfer-encoding: 7BIT\r\n\r\n"
                     "body\r\n\r\n--" + kOuter + "\r\nContent-Type: application/X-other-1;\r\n\tname=\"a.bin\"\r\n"
                     "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n\r\n"
                     "AAAA\r\n\r\n--" + kOuter + "--\r\n\r\n.\r\n";
  // Compares everything after the first blank line, the end of the headers. Without HTML, the
  // plain text part sits directly in the outer part.
  EXPECT_EQ(body, msg.substr(msg.find("\r\n\r\n") + 4));
  EXPECT_EQ(std::string::npos, msg.find("multipart/alternative"));
  // Without HTML and attachments there is no MIME at all.
  ASSERT_TRUE(m.RemoveAttachment(a));
  msg = text(m.BuildMessage());
  EXPECT_EQ(std::string::npos, msg.find("MIME-Version"));
  EXPECT_EQ(std::string::npos, msg.find("bounds="));
}

// Extensions are matched case-sensitively, so ".GIF" falls to the default type. A bare "gif" with
// no dot also gets the default. "jpg" and "jpeg" share one type, as do "htm" and "html".
TEST_F(SmtpMessage, AttachmentContentTypes) {
  struct row {
    const char* name;
    const char* line;
  } rows[] = {
      {"p.gif", "Content-Type: image/gif;"},       {"p.GIF", "Content-Type: application/X-other-1;"},
      {"p.jpg", "Content-Type: image/jpg;"},       {"p.jpeg", "Content-Type: image/jpg;"},
      {"p.txt", "Content-Type: plain/txt;"},       {"p.bmp", "Content-Type: image/bmp;"},
      {"p.htm", "Content-Type: plain/htm;"},       {"p.html", "Content-Type: plain/htm;"},
      {"p.png", "Content-Type: image/png;"},       {"p.exe", "Content-Type: application/X-exectype-1;"},
      {"p.xz", "Content-Type: application/X-other-1;"}, {"gif", "Content-Type: application/X-other-1;"},
  };
  for (const auto& r : rows) {
    FixedClockMailer m("ops@x.cn", "bot@x.cn", "S", "", "localhost", 25, false);
    ASSERT_TRUE(m.AddAttachment(smtp_test::temp_file(r.name, "x")));
    std::string want = std::string(r.line) + "\r\n\tname=\"" + r.name + "\"\r\n";
    EXPECT_NE(std::string::npos, text(m.BuildMessage()).find(want)) << r.name;
  }
}

TEST_F(SmtpMessage, SettersRefuseEmptyValuesAndLimitRecipients) {
  FixedClockMailer m(25, false);
  EXPECT_FALSE(m.SetSender(""));
  EXPECT_FALSE(m.AddRecipient(""));
  EXPECT_FALSE(m.SetServer(""));
  EXPECT_FALSE(m.SetSubject(""));
  EXPECT_FALSE(m.SetTextBody(std::string()));
  EXPECT_FALSE(m.SetHtmlBody(std::string()));
  EXPECT_FALSE(m.AddAttachment(""));
  // A path to a file that does not exist is refused, both as an attachment and as an HTML body
  // source.
  EXPECT_FALSE(m.AddAttachment(winport_test::test_root() + "/Temp/no-such-file"));
  EXPECT_FALSE(m.SetHtmlBodyFromFile(winport_test::test_root() + "/Temp/no-such-file"));
  // A hundred recipients are accepted and the hundred and first is refused. Recipient r1 gets type
  // 7.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(m.AddRecipient("r" + std::to_string(i) + "@x.cn", (int16_t)(i == 1 ? 7 : 0)));
  EXPECT_FALSE(m.AddRecipient("r100@x.cn"));
  ASSERT_TRUE(m.SetSender("bot@x.cn"));
  std::string msg = text(m.BuildMessage());
  // The type 7 recipient became a blind copy: in no header.
  EXPECT_EQ(std::string::npos, msg.find("r1@x.cn"));
  EXPECT_NE(std::string::npos, msg.find("r99@x.cn\r\n"));
  EXPECT_TRUE(m.RemoveRecipient("r0@x.cn"));
  // Removing one recipient frees room for another under the limit.
  EXPECT_TRUE(m.AddRecipient("r100@x.cn"));
  m.Clear();
  // Clear drops all recipients, so the message has no To header.
  EXPECT_EQ(std::string::npos, text(m.BuildMessage()).find("\r\nTo: "));
  ASSERT_TRUE(m.SetHtmlBodyFromFile(smtp_test::temp_file("page.html", "<p>x</p>")));
  // An HTML body read from a file is written base64-encoded like one set directly.
  EXPECT_NE(std::string::npos, text(m.BuildMessage()).find("PHA+eDwvcD4="));
}

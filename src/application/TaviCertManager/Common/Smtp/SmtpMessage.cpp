// The text sent after DATA, its encodings and the address rules.
#include <openssl/crypto.h>

#include <cstring>

#include "Smtp/SmtpMailer.h"
#include "velora/xbase64.h"

namespace {

const char kCrlf[] = "\r\n";
// Boundary of the multipart/mixed body, which holds the text or alternative part and each
// attachment; kInner separates the plain and HTML alternatives. Each delimiter line is "--" plus
// the boundary, and the closing one adds a trailing "--".
const char kOuter[] = "bounds=_NextP_0056wi_0_8_ty789432_tp";
const char kInner[] = "inner_jfd_0078hj_0_8_part_tp";
const char kPreamble[] = "This is a MIME encapsulated message\r\n\r\n";
const char kTextHeader[] =
    "Content-type: text/plain; charset=iso-8859-1\r\nContent-transfer-encoding: 7BIT\r\n\r\n";
const char kHtmlHeader[] = "Content-type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\n";

constexpr size_t kLineLimit = 998;
constexpr size_t kBreakFrom = 1000;
// 57 bytes are 19 groups of three, which encode to 19 × 4 = 76 characters.
constexpr size_t kBase64LineBytes = 57;  // 76 characters

// Content-type line of an attachment, by the last four characters of its name.
const char* ContentTypeOf(const std::string& name) {
  static const struct {
    const char* tail;
    const char* line;
  } kTypes[] = {
      {".gif", "Content-Type: image/gif;"},
      {".jpg", "Content-Type: image/jpg;"},
      {"jpeg", "Content-Type: image/jpg;"},
      {".txt", "Content-Type: plain/txt;"},
      {".bmp", "Content-Type: image/bmp;"},
      {".htm", "Content-Type: plain/htm;"},
      {"html", "Content-Type: plain/htm;"},
      {".png", "Content-Type: image/png;"},
      {".exe", "Content-Type: application/X-exectype-1;"},
  };
  if (name.size() >= 4) {
    const char* tail = name.c_str() + name.size() - 4;
    for (const auto& t : kTypes)
      if (memcmp(tail, t.tail, 4) == 0) return t.line;
  }
  return "Content-Type: application/X-other-1;";
}

// Appends text and bytes to one growing buffer; Take moves the buffer out, so it is called once,
// at the end.
class Writer {
 public:
  Writer& operator<<(const char* text) {
    out_.insert(out_.end(), text, text + strlen(text));
    return *this;
  }
  Writer& operator<<(const std::string& text) {
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
  }
  Writer& operator<<(const std::vector<char>& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  std::vector<char> Take() { return std::move(out_); }

 private:
  std::vector<char> out_;
};

// Writes one header for the recipients of `type`: the first after the label, each further one on a
// folded line. With no recipient of that type, not even the label is written. Example: To
// addresses a and b give "To: a,\r\n b\r\n".
void AddressLine(Writer& w, const char* label, const std::vector<SmtpRecipient>& recipients, int16_t type) {
  bool first = true;
  for (const auto& r : recipients) {
    if (r.type != type) continue;
    w << (first ? label : ",\r\n ") << r.address;
    first = false;
  }
  if (!first) w << kCrlf;
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// Encodes one chunk per pass: 57 bytes with line breaks, else the whole input at once. The
// do-while runs once even for empty input. Example: 120 bytes give chunks of 57, 57 and 6, so CRLF
// follows the two 76-character lines and the last 8-character line has none.
std::vector<char> Base64Encode(const std::vector<char>& data, bool lineBreaks) {
  std::vector<char> out;
  out.reserve((data.size() + 2) / 3 * 4 + (data.size() / kBase64LineBytes) * 2);  // no stray copies
  size_t step = lineBreaks ? kBase64LineBytes : data.size();
  size_t at = 0;
  do {
    size_t n = std::min(step, data.size() - at);
    std::string line = xbase64_encode(data.data() + at, (uint32_t)n);
    out.insert(out.end(), line.begin(), line.end());
    OPENSSL_cleanse(&line[0], line.size());  // may be a password
    at += n;
    // Only a full 57-byte chunk gets CRLF, so an input that is an exact multiple of 57 bytes also
    // ends with CRLF.
    if (lineBreaks && n == kBase64LineBytes) out.insert(out.end(), kCrlf, kCrlf + 2);
  } while (at < data.size());
  return out;
}

std::string Base64Encode(const std::string& text, bool lineBreaks) {
  std::vector<char> in(text.begin(), text.end());
  std::vector<char> out = Base64Encode(in, lineBreaks);
  std::string result(out.begin(), out.end());
  // Authentication data passes through here: no copy of it stays behind in freed memory.
  OPENSSL_cleanse(in.data(), in.size());
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

// Uses the first '<' and the first '>'. "Name <a@b>" gives the name "Name " with its space kept.
// "<a@b> Name " skips '>' and one character, then drops one trailing space, giving "Name". Only
// one bracket, or '>' before '<', gives both empty.
std::pair<std::string, std::string> SmtpMailer::ParseAddress(const std::string& text) {
  size_t lt = text.find('<');
  size_t gt = text.find('>');
  if (lt == std::string::npos && gt == std::string::npos) return {std::string(), text};
  if (lt == std::string::npos || gt == std::string::npos || gt < lt) return {};
  std::string address = text.substr(lt + 1, gt - lt - 1);
  std::string name;
  if (lt == 0) {
    if (gt + 2 < text.size()) name = text.substr(gt + 2);
    if (!name.empty() && name.back() == ' ') name.pop_back();
  } else {
    name = text.substr(0, lt);
  }
  return {name, address};
}

// The first '@' counts, so "a@b@c" gives "b@c".
std::string SmtpMailer::DomainOf(const std::string& address) {
  size_t at = address.find('@');
  if (at == std::string::npos || at + 1 == address.size()) return std::string();
  return address.substr(at + 1);
}

// First pass: an LF not preceded by CR becomes CRLF, a lone CR stays, and a '.' that starts the
// text or follows an LF is doubled. Second pass: line breaks, only when the output is at least
// 1,000 bytes long.
void SmtpMailer::NormaliseText(std::vector<char>& text) {
  std::vector<char> out;
  out.reserve(text.size() + text.size() / 16 + 4);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) {
      out.push_back('\r');
    }
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = c == '\n';
  }
  if (out.size() >= kBreakFrom) {
    size_t count = 0;  // characters of the current line so far
    for (size_t i = 0; i < out.size(); ++i) {
      char c = out[i];
      // A CR starts a new count and its LF is skipped, so count holds only the line's visible
      // characters.
      if (c == '\r') {
        count = 0;
        continue;
      }
      if (c == '\n') continue;
      if (++count < kLineLimit) continue;
      // out[i] is the line's 998th character; break before a 999th that the line still has.
      size_t next = i + 1;
      // A line of exactly 998 characters needs no break.
      if (next >= out.size() || IsLineEnd(out[next])) continue;
      size_t at = next;  // where the new line begins
      // If the character after the 998th is a space, the break goes there and the space starts the
      // new line. Otherwise it goes after the last space in the line's last 997 characters.
      // Without such a space, it cuts right after the 998th character.
      if (out[next] != ' ') {
        for (size_t j = next - 1; j > next - kLineLimit; --j) {
          if (out[j] == ' ') {
            at = j + 1;
            break;
          }
        }
      }
      out.insert(out.begin() + (ptrdiff_t)at, kCrlf, kCrlf + 2);
      size_t begin = at + 2;
      // A line made by the break gets the same transparency as the others: a lone "." would end DATA.
      if (out[begin] == '.') out.insert(out.begin() + (ptrdiff_t)begin, '.');
      count = 0;
      i = begin - 1;  // go on with the new line's first character
    }
  }
  text.swap(out);
}

// Headers, then a blank line and the body. Bcc recipients (type 2) appear in no header. Without
// HTML or attachments, the body is the plain text alone with no MIME headers. Otherwise it is
// multipart/mixed, and the first part is the plain text, or, with HTML, a multipart/alternative
// holding plain and HTML.
std::vector<char> SmtpMailer::BuildMessage() const {
  Writer w;
  if (!senderName_.empty()) {
    w << "From: " << senderAddress_ << " (" << senderName_ << ") " << kCrlf;
  } else {
    w << "From: " << senderAddress_ << kCrlf;
  }
  w << "Reply-To: " << senderAddress_ << kCrlf;
  AddressLine(w, "To: ", recipients_, 0);
  AddressLine(w, "Cc: ", recipients_, 1);
  bool multipart = !htmlBody_.empty() || !attachments_.empty();
  if (multipart) {
    w << "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"" << kOuter << "\"" << kCrlf;
  }
  time_t now = Now();
  struct tm local;
  char date[128];
  // The Date header is left out when localtime_r fails or the text does not fit. Now() is virtual,
  // so a subclass can set the time written.
  if (localtime_r(&now, &local) && strftime(date, sizeof(date), "Date: %d %b %y %H:%M:%S %Z", &local) > 0) {
    w << date << kCrlf;
  }
  w << "Subject: " << subject_ << kCrlf << kCrlf;

  if (!multipart) {
    w << textBody_;
  } else {
    w << kPreamble << "--" << kOuter << kCrlf;
    if (htmlBody_.empty()) {
      // The outer delimiter here is never the closing one: multipart without HTML means at least
      // one attachment follows.
      w << kTextHeader << textBody_ << "\r\n\r\n--" << kOuter << kCrlf;
    } else {
      w << "Content-Type: multipart/alternative;\r\n\tboundary=\"" << kInner << "\"" << kCrlf;
      w << "\r\n\r\n--" << kInner << kCrlf << kTextHeader << textBody_;
      w << "\r\n\r\n--" << kInner << kCrlf << kHtmlHeader << htmlBody_;
      w << "\r\n\r\n--" << kInner << "--" << kCrlf;
      // Closes the outer body when no attachment follows the alternative part.
      w << "\r\n--" << kOuter << (attachments_.empty() ? "--\r\n" : kCrlf);
    }
    for (size_t i = 0; i < attachments_.size(); ++i) {
      const SmtpAttachment& a = attachments_[i];
      w << ContentTypeOf(a.fileName) << kCrlf;
      w << "\tname=\"" << a.fileName << "\"" << kCrlf;
      w << "Content-Transfer-Encoding: base64" << kCrlf;
      w << "Content-Disposition: attachment; filename=\"" << a.fileName << "\"" << kCrlf << kCrlf;
      w << a.data;
      w << "\r\n\r\n--" << kOuter << (i + 1 == attachments_.size() ? "--\r\n" : kCrlf);
    }
  }
  // The lone "." line ends DATA. The text body's leading dots were doubled by NormaliseText, and
  // the HTML and attachments are Base64, which has no '.', so no earlier line ends it.
  w << "\r\n.\r\n";
  return w.Take();
}

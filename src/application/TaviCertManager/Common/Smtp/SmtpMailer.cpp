// The SMTP conversation, authentication and the mailer's data.
#include "Smtp/SmtpMailer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "Smtp/SmtpDns.h"
#include "Smtp/SmtpReply.h"
#include "winport/fs.h"

namespace {

const char kCrlf[] = "\r\n";

// Winsock is started once per process, by the first mailer, and cleaned up at exit.
struct WinsockScope {
  // Version word 0x0002 asks for Winsock 2.0. The outcome is remembered so that cleanup runs only
  // after a successful start.
  WinsockScope() {
    WSADATA data;
    started = WSAStartup(0x0002, &data) == 0;
  }
  ~WinsockScope() {
    if (started) WSACleanup();
  }
  bool started = false;
};

// The function-local static is built on the first call (thread-safe since C++11) and destroyed at
// process exit.
void StartWinsock() { static WinsockScope scope; }

// Only the three-digit code is compared, and a reply shorter than three characters never matches.
bool Begins(const std::string& reply, const char* code) { return reply.size() >= 3 && reply.compare(0, 3, code) == 0; }

// A slash is searched first and a backslash only when there is no slash, so "a\b/c" gives "c"
// while "a/b\c" gives "b\c".
std::string BareName(const std::string& path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Reads a whole file (path in the ANSI code page); false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<char>& out) {
  // The path is converted from the ANSI code page before the file is opened.
  FILE* f = fopen(winport::open_place(winport::path_from_acp(path.c_str()), O_RDONLY).c_str(), "rb");
  if (!f) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> hold(f, fclose);
  out.clear();
  char block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), f)) > 0) out.insert(out.end(), block, block + n);
  // A read error returns false even after some data was read; end of file alone returns true, even
  // for an empty file.
  return !ferror(f);
}

void Wipe(std::string& s) {
  // The bytes are overwritten in a way the compiler may not drop, so the secret does not linger in
  // the string's storage after clear.
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  s.clear();
}

// Fills `out` with the first address of a host: a dotted address by reverse lookup, a name by
// name lookup.
bool ResolveHost(const std::string& host, in_addr& out, bool& dotted) {
  // A text that inet_addr accepts counts as dotted and is looked up by address, and anything else
  // by name. Only an IPv4 result with at least one address is used.
  in_addr_t numeric = inet_addr(host.c_str());
  dotted = numeric != INADDR_NONE;
  hostent* h = dotted ? gethostbyaddr(&numeric, sizeof(numeric), AF_INET) : gethostbyname(host.c_str());
  if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) return false;
  memcpy(&out, h->h_addr_list[0], sizeof(out));
  return true;
}

// Closes its socket on every way out.
struct SocketHolder {
  explicit SocketHolder(SOCKET s) : socket(s) {}
  ~SocketHolder() { Close(); }
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  // Closing twice is harmless: the handle is reset to INVALID_SOCKET, so the destructor does
  // nothing after an explicit Close.
  void Close() {
    if (socket != INVALID_SOCKET) closesocket(socket);
    socket = INVALID_SOCKET;
  }
  SOCKET socket;
};

SmtpServerAddress Candidate(const in_addr& address, uint16_t networkPort, bool dotted) {
  SmtpServerAddress c;
  c.address.sin_family = AF_INET;
  // The port is already in network byte order, as Init stores it.
  c.address.sin_port = networkPort;
  c.address.sin_addr = address;
  c.dotted = dotted;
  return c;
}

}  // namespace

// One TCP connection to a candidate: commands out, replies in, closed on every way out.
class SmtpConversation {
 public:
  SmtpConversation(SmtpMailer& m, SOCKET s) : m_(m), socket_(s), reader_(s) {
    // The reply timeout also bounds each send; each receive is bounded by the reader with the same
    // value.
    DWORD ms = m.replyTimeoutMs_;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &ms, sizeof(ms));
  }

  bool Connect(const sockaddr_in& a) { return connect(socket_.socket, (const sockaddr*)&a, sizeof(a)) == 0; }
  // Every byte goes out, however many calls it takes.
  bool SendAll(const char* data, size_t length) {
    while (length > 0) {
      // Each call is capped at 2^30 bytes so the length fits send's int; a zero or negative return
      // counts as failure.
      int n = send(socket_.socket, data, (int)std::min<size_t>(length, 1 << 30), 0);
      if (n <= 0) return false;
      data += n;
      length -= (size_t)n;
    }
    return true;
  }
  bool SendLine(const std::string& line) {
    std::string text = line + kCrlf;
    bool ok = SendAll(text.data(), text.size());
    Wipe(text);  // may carry authentication data
    return ok;
  }
  bool Read(std::string& reply) { return reader_.Read(m_.replyTimeoutMs_, reply); }
  // Sends a command and reads its reply into the last reply; the failure texts go there instead.
  bool Exchange(const std::string& line, const char* sendFailure, const char* readFailure) {
    // On success lastReply_ holds the server's reply whatever its code, so callers check the code
    // themselves.
    if (!SendLine(line)) return Fail(sendFailure);
    std::string reply;
    if (!Read(reply)) return Fail(readFailure);
    m_.lastReply_ = reply;
    return true;
  }
  bool Fail(const std::string& text) {
    m_.lastReply_ = text;
    return false;
  }
  // QUIT, one reply read aside, then close. The last reply stays as it is.
  void Quit() {
    // The reply to QUIT is read aside so it cannot overwrite lastReply_, which keeps the reason
    // the conversation ended.
    if (SendLine("QUIT")) {
      std::string ignored;
      Read(ignored);
    }
    socket_.Close();
  }

 private:
  SmtpMailer& m_;
  SocketHolder socket_;
  SmtpReplyReader reader_;
};

SmtpMailer::SmtpMailer(const std::string& to, const std::string& from, const std::string& subject,
                       const std::string& textBody, const std::string& server, uint16_t port, bool mxLookup)
    : SmtpMailer(to, from, subject, std::vector<char>(textBody.begin(), textBody.end()), server, port, mxLookup) {}

SmtpMailer::SmtpMailer(const std::string& to, const std::string& from, const std::string& subject,
                       const std::vector<char>& textBody, const std::string& server, uint16_t port, bool mxLookup) {
  subject_ = subject;
  // AddRecipient below sets the domain again from its first recipient, which is this same address.
  mailDomain_ = DomainOf(to);
  server_ = server;
  Init(port, mxLookup);
  SetSender(from);
  AddRecipient(to, 0);
  SetTextBody(textBody);
  // Winsock is started after the data is set but before any socket call, which happens only in
  // Send.
  StartWinsock();
}

SmtpMailer::SmtpMailer(uint16_t port, bool mxLookup) {
  Init(port, mxLookup);
  StartWinsock();
}

SmtpMailer::~SmtpMailer() { WipePassword(); }

void SmtpMailer::Init(uint16_t port, bool mxLookup) {
  authMethod_ = 1;
  // The port is kept in network byte order, ready for sockaddr_in. Authentication starts off with
  // LOGIN (1) as the method, and SetUserName turns it on.
  port_ = htons(port);
  mxLookup_ = mxLookup;
  authenticate_ = false;
}

void SmtpMailer::WipePassword() { Wipe(password_); }

bool SmtpMailer::SetSender(const std::string& text) {
  if (text.empty()) return false;
  auto parts = ParseAddress(text);
  senderName_ = parts.first;
  senderAddress_ = parts.second;
  return true;
}

bool SmtpMailer::AddRecipient(const std::string& text, int16_t type) {
  // At most kMaxRecipients are kept and an empty text is refused. Only the first recipient sets
  // the domain used for the MX lookup.
  if (recipients_.size() >= kMaxRecipients || text.empty()) return false;
  if (recipients_.empty()) mailDomain_ = DomainOf(text);
  auto parts = ParseAddress(text);
  SmtpRecipient r;
  r.name = parts.first;
  r.address = parts.second;
  // Any type outside 0 to 2 is stored as 2; for example, -1 or 5 becomes 2.
  r.type = type < 0 || type > 2 ? 2 : type;
  recipients_.push_back(r);
  return true;
}

bool SmtpMailer::RemoveRecipient(const std::string& address) {
  for (auto it = recipients_.begin(); it != recipients_.end(); ++it) {
    if (it->address == address) {
      // Only the first recipient with that address is removed, and the loop returns at once so the
      // erased iterator is not used again.
      recipients_.erase(it);
      return true;
    }
  }
  return false;
}

bool SmtpMailer::SetServer(const std::string& server) {
  if (server.empty()) return false;
  server_ = server;
  return true;
}

void SmtpMailer::SetAuthMethod(int method) { authMethod_ = method; }

void SmtpMailer::SetUserName(const std::string& name) {
  userName_ = name;
  // An empty name turns authentication off again.
  authenticate_ = !name.empty();
}

void SmtpMailer::SetPassword(const std::string& password) {
  // The old password is overwritten before the new one is copied in.
  WipePassword();
  password_ = password;
}

bool SmtpMailer::SetSubject(const std::string& subject) {
  if (subject.empty()) return false;
  subject_ = subject;
  return true;
}

bool SmtpMailer::SetTextBody(const std::string& text) { return SetTextBody(std::vector<char>(text.begin(), text.end())); }

bool SmtpMailer::SetTextBody(const std::vector<char>& text) {
  if (text.empty()) return false;
  textBody_ = text;
  NormaliseText(textBody_);
  return true;
}

bool SmtpMailer::SetHtmlBody(const std::string& html) { return SetHtmlBody(std::vector<char>(html.begin(), html.end())); }

bool SmtpMailer::SetHtmlBody(const std::vector<char>& html) {
  if (html.empty()) return false;
  // The HTML is stored already base64-encoded, while the text body is kept as text.
  htmlBody_ = Base64Encode(html, true);
  return true;
}

bool SmtpMailer::SetHtmlBodyFromFile(const std::string& path) {
  std::vector<char> html;
  if (path.empty() || !ReadWholeFile(path, html)) return false;
  return SetHtmlBody(html);
}

bool SmtpMailer::AddAttachment(const std::string& path) {
  std::vector<char> bytes;
  if (path.empty() || !ReadWholeFile(path, bytes)) return false;
  SmtpAttachment a;
  a.data = Base64Encode(bytes, true);
  // Only the bare file name is kept; RemoveAttachment matches on that name and removes the first
  // attachment that has it.
  a.fileName = BareName(path);
  attachments_.push_back(std::move(a));
  return true;
}

bool SmtpMailer::RemoveAttachment(const std::string& path) {
  std::string name = BareName(path);
  for (auto it = attachments_.begin(); it != attachments_.end(); ++it) {
    if (it->fileName == name) {
      attachments_.erase(it);
      return true;
    }
  }
  return false;
}

void SmtpMailer::Clear() {
  recipients_.clear();
  attachments_.clear();
  mailDomain_.clear();
  textBody_.clear();
  htmlBody_.clear();
  lastReply_.clear();
}

// Adds one candidate, the first IPv4 address of server_, without clearing the list first.
bool SmtpMailer::ResolveServer(std::vector<SmtpServerAddress>& candidates) const {
  in_addr address;
  bool dotted = false;
  if (!ResolveHost(server_, address, dotted)) return false;
  candidates.push_back(Candidate(address, port_, dotted));
  return true;
}

// Here server_ is the name server. If it cannot be resolved, the mail domain's own address becomes
// the only candidate. Otherwise one UDP query goes to nameServerPort_, and each exchanger that
// resolves to IPv4 becomes a candidate in answer order; names that do not resolve are skipped.
bool SmtpMailer::LookupMxHosts(std::vector<SmtpServerAddress>& candidates) const {
  candidates.clear();
  in_addr nameServer;
  bool dotted = false;
  if (!ResolveHost(server_, nameServer, dotted)) {
    in_addr domain;
    if (!ResolveHost(mailDomain_, domain, dotted)) return false;
    candidates.push_back(Candidate(domain, port_, dotted));
    return true;
  }
  std::vector<uint8_t> query;
  if (!BuildMxQuery(mailDomain_, query)) return false;
  SocketHolder hold(socket(AF_INET, SOCK_DGRAM, 0));
  SOCKET s = hold.socket;
  if (s == INVALID_SOCKET) return false;
  sockaddr_in to = Candidate(nameServer, htons(nameServerPort_), dotted).address;
  // Connecting the UDP socket fixes the peer, so send and recv need no address.
  if (connect(s, (const sockaddr*)&to, sizeof(to)) != 0) return false;
  if (send(s, query.data(), query.size(), 0) != (int)query.size()) return false;
  uint8_t reply[kDnsMessageSize];
  pollfd p{(int)s, POLLIN, 0};
  // Waits at most the reply timeout; a timeout or a poll error fails the lookup.
  if (::poll(&p, 1, (int)replyTimeoutMs_) != 1) return false;
  // One datagram of at most 512 bytes is read; a longer answer is cut at that point and parsed as
  // far as it goes.
  int n = recv(s, reply, sizeof(reply), 0);
  if (n < 0) return false;
  // The socket is closed before the exchanger names are resolved, which can take time.
  hold.Close();
  std::vector<std::string> exchangers;
  if (!ParseMxReply(reply, (size_t)n, exchangers)) return false;
  for (const auto& name : exchangers) {
    hostent* h = gethostbyname(name.c_str());
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) continue;
    in_addr a;
    memcpy(&a, h->h_addr_list[0], sizeof(a));
    candidates.push_back(Candidate(a, port_, false));
  }
  return true;
}

// Runs after EHLO with its reply text. Method 1 is LOGIN and 2 is PLAIN, and the method's name
// must appear in the capabilities. On a refusal the conversation is quit and false is returned. On
// a send or read failure, lastReply_ gets a 554 text and the socket is closed later, when the
// conversation ends.
bool SmtpMailer::Authenticate(SmtpConversation& c, const std::string& capabilities) {
  if (userName_.empty()) {
    c.Quit();
    return false;
  }
  const char* method = authMethod_ == 1 ? "LOGIN" : authMethod_ == 2 ? "PLAIN" : nullptr;
  std::string upper = capabilities;
  // The capabilities are compared in upper case; for example, "250-auth login plain" contains
  // LOGIN once upper-cased.
  for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
  if (!method || upper.find(method) == std::string::npos) {
    c.Fail("554 Mailzo only handles LOGIN or PLAIN authentication at present!");
    c.Quit();
    return false;
  }
  std::string reply;
  if (authMethod_ == 1) {
    std::string command = std::string("auth ") + method;
    if (!c.SendLine(command)) return c.Fail("554 send failure: \"" + command + "\"");
    if (!c.Read(reply)) return c.Fail("554 receive failure: waiting on username question!");
    lastReply_ = reply;
    // The server must ask its two questions with exactly these 334 replies, in this order; any
    // other reply quits.
    if (reply.compare(0, 16, "334 VXNlcm5hbWU6") != 0) {
      c.Quit();
      return false;
    }
    if (!c.SendLine(Base64Encode(userName_, false))) return c.Fail("554 send failure: sending username");
    if (!c.Read(reply)) return c.Fail("554 receive failure: waiting on password question!");
    lastReply_ = reply;
    if (reply.compare(0, 16, "334 UGFzc3dvcmQ6") != 0) {
      c.Quit();
      return false;
    }
    std::string secret = Base64Encode(password_, false);
    bool sent = c.SendLine(secret);
    // The encoded password is wiped as soon as it has been sent, whether or not the send worked.
    Wipe(secret);
    if (!sent) return c.Fail("554 send failure: sending password");
    if (!c.Read(reply)) return c.Fail("554 receive failure: waiting on auth login response!");
  } else {
    // PLAIN sends the authorisation id, the user and the password, separated by zero bytes, in one
    // base64 line; the user name serves as both ids.
    std::string plain = userName_;
    plain.push_back('\0');
    plain += userName_;
    plain.push_back('\0');
    plain += password_;
    std::string line = "auth plain " + Base64Encode(plain, false);
    Wipe(plain);
    bool sent = c.SendLine(line);
    Wipe(line);
    if (!sent) return c.Fail("554 send failure: sending login:plain authenication info");
    if (!c.Read(reply)) return c.Fail("554 receive failure: waiting on auth plain autheticated response!");
  }
  lastReply_ = reply;
  // Only a 235 reply counts as authenticated.
  if (Begins(reply, "235")) return true;
  c.Quit();
  return false;
}

void SmtpMailer::Send() {
  // lastReply_ is the only result: it starts empty, and each way out leaves a local 451 or 554
  // text or the server's own reply in it.
  lastReply_.clear();
  if (recipients_.empty()) {
    lastReply_ = "451 Requested action aborted: local error who am I mailing";
    return;
  }
  if (senderAddress_.empty()) {
    lastReply_ = "451 Requested action aborted: local error who am I";
    return;
  }
  if (server_.empty()) {
    lastReply_ = "451 Requested action aborted: local error no SMTP/name server/smtp server";
    return;
  }
  // Without MX lookup the one candidate is server_ itself; with it, server_ is the name server to
  // ask.
  std::vector<SmtpServerAddress> candidates;
  if (!mxLookup_) {
    if (!ResolveServer(candidates)) {
      lastReply_ = "451 Requested action aborted: local error in processing";
      return;
    }
  } else if (!LookupMxHosts(candidates)) {
    lastReply_ = "451 Requested action aborted: No MX records ascertained";
    return;
  }
  // Reached when the MX answer named no exchanger that resolved to an address.
  if (candidates.empty()) {
    lastReply_ = "451 Requested action aborted: No MX records ascertained";
    return;
  }
  // The message is built once and sent unchanged to every candidate tried.
  const std::vector<char> message = BuildMessage();
  // Candidates are tried in order, and a failure at any step moves on to the next. The first
  // candidate that accepts the data ends Send; after the last one, lastReply_ holds the last
  // failure.
  for (const SmtpServerAddress& candidate : candidates) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
      // A socket that cannot be created ends the whole send, not just this candidate.
      lastReply_ = "451 Requested action aborted: socket function error";
      return;
    }
    // The conversation owns the socket, so leaving the loop body by continue or return closes it.
    SmtpConversation c(*this, s);
    if (!c.Connect(candidate.address)) {
      lastReply_ = "554 Transaction failed: server connect error.";
      continue;
    }
    std::string reply;
    if (!c.Read(reply)) {
      lastReply_ = "554 Transaction failed: server connect response error.";
      continue;
    }
    char host[1024];
    // strnlen guards against a name that fills the buffer without a terminating zero; the fixed
    // name is used when the host name cannot be read.
    std::string hostName = gethostname(host, sizeof(host)) == 0 ? std::string(host, strnlen(host, sizeof(host)))
                                                                 : std::string("flibbletoot");
    if (!c.Exchange("EHLO " + hostName, "554 Transaction failed: EHLO send", "554 Transaction failed: EHLO receipt"))
      continue;
    // The EHLO reply lists the server's extensions, which Authenticate searches for the method.
    const std::string capabilities = lastReply_;
    // A server that refuses EHLO gets HELO instead, but only without authentication, which needs
    // the extended greeting.
    if (!Begins(capabilities, "250")) {
      if (authenticate_) {
        lastReply_ = "554 possibly trying to use AUTH without ESMTP server, ERROR!";
        continue;
      }
      if (!c.Exchange("HELO " + hostName, "554 Transaction failed: HELO send", "554 Transaction failed: HELO receipt"))
        continue;
      if (!Begins(lastReply_, "250")) {
        c.Quit();
        continue;
      }
    }
    if (authenticate_ && !Authenticate(c, capabilities)) continue;
    if (!c.Exchange("MAIL FROM:<" + senderAddress_ + ">", "554 MAIL FROM sending error", "554 MAIL FROM receipt error"))
      continue;
    if (!Begins(lastReply_, "250")) {
      c.Quit();
      continue;
    }
    // Each recipient's reply is stored but not checked, so a refused address neither stops the
    // send nor moves to the next candidate, and a failed send just goes on to the next recipient.
    for (const SmtpRecipient& r : recipients_) {
      if (!c.SendLine("RCPT TO: <" + r.address + ">")) {
        lastReply_ = "554 Transaction failed";
        continue;
      }
      if (c.Read(reply)) lastReply_ = reply;
    }
    if (!c.Exchange("DATA", "554 DATA send error", "554 DATA, server response error")) continue;
    if (!Begins(lastReply_, "354")) {
      c.Quit();
      continue;
    }
    // The message bytes follow the 354 reply directly; the reply read after them is the server's
    // verdict on the mail.
    if (!c.SendAll(message.data(), message.size())) {
      lastReply_ = "554 DATA, server response error (actual send)";
      continue;
    }
    if (!c.Read(reply)) {
      lastReply_ = "554 DATA, server response error (actual send)";
      continue;
    }
    lastReply_ = reply;
    // A 250 after the data means the mail was accepted, so Send quits and stops; any other code
    // quits and tries the next candidate.
    if (Begins(reply, "250")) {
      c.Quit();
      return;
    }
    c.Quit();
  }
}

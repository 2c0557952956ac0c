// SMTP mail client: one message with optional AUTH LOGIN or PLAIN, MIME attachments and an HTML
// body, sent to a given server or to the exchangers that an MX query names. Synchronous, over
// blocking Winsock sockets; every outcome is a text that begins with a three-digit code.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "winport/net.h"

struct SmtpRecipient {
  std::string name;
  std::string address;
  int16_t type = 0;  // 0 To, 1 Cc, 2 Bcc
};

struct SmtpAttachment {
  std::vector<char> data;  // the file's bytes, Base64 with line breaks
  std::string fileName;    // bare name, without folders
};

// A candidate server of one send.
struct SmtpServerAddress {
  sockaddr_in address{};
  bool dotted = false;  // the server text was a dotted IPv4 address
};

// Standard Base64 with '=' padding. With line breaks, CRLF follows every full line of 76 characters
// (57 input bytes); the last, partial line has none.
std::vector<char> Base64Encode(const std::vector<char>& data, bool lineBreaks);
std::string Base64Encode(const std::string& text, bool lineBreaks);

class SmtpMailer {
 public:
  static constexpr size_t kMaxRecipients = 100;
  // Bound on each wait for a server reply or a DNS answer, unless SetReplyTimeout changes it.
  static constexpr unsigned kDefaultReplyTimeoutMs = 30000;

  SmtpMailer(const std::string& to, const std::string& from, const std::string& subject,
             const std::string& textBody, const std::string& server, uint16_t port, bool mxLookup);
  SmtpMailer(const std::string& to, const std::string& from, const std::string& subject,
             const std::vector<char>& textBody, const std::string& server, uint16_t port, bool mxLookup);
  // LOGIN, no addresses, no server.
  SmtpMailer(uint16_t port, bool mxLookup);
  virtual ~SmtpMailer();
  SmtpMailer(const SmtpMailer&) = delete;
  SmtpMailer& operator=(const SmtpMailer&) = delete;

  // False for an empty text; else name and address come from ParseAddress.
  bool SetSender(const std::string& text);
  // False at 100 recipients or for an empty text. The first recipient names the mail domain; a
  // type outside 0..2 becomes 2 (Bcc).
  bool AddRecipient(const std::string& text, int16_t type = 0);
  // Removes the first recipient whose address equals the text.
  bool RemoveRecipient(const std::string& address);
  bool SetServer(const std::string& server);
  void SetAuthMethod(int method);  // 1 LOGIN, 2 PLAIN
  // Authentication is on exactly when the name is not empty.
  void SetUserName(const std::string& name);
  void SetPassword(const std::string& password);
  bool SetSubject(const std::string& subject);
  // The plain body, normalised (NormaliseText); false for an empty text, body unchanged.
  bool SetTextBody(const std::string& text);
  bool SetTextBody(const std::vector<char>& text);
  // The HTML body, stored Base64 with line breaks; false for an empty text.
  bool SetHtmlBody(const std::string& html);
  bool SetHtmlBody(const std::vector<char>& html);
  bool SetHtmlBodyFromFile(const std::string& path);
  // Reads the whole file (path in the ANSI code page) and keeps it Base64-encoded under its bare
  // name; false for an empty path or a file that cannot be opened.
  bool AddAttachment(const std::string& path);
  // Removes the first attachment whose bare name equals the bare name of `path`.
  bool RemoveAttachment(const std::string& path);
  // Empties recipients, attachments, mail domain, both bodies and the last reply.
  void Clear();
  // Bound on each wait for a reply (and for the DNS answer); a reply that does not come in time is
  // a failed read.
  void SetReplyTimeout(unsigned ms) { replyTimeoutMs_ = ms; }
  // Port of the name server asked for MX records: 53 unless a test points elsewhere.
  void SetNameServerPort(uint16_t port) { nameServerPort_ = port; }

  // One complete attempt to deliver the message; never throws. The outcome is LastReply().
  void Send();
  const std::string& LastReply() const { return lastReply_; }

  // The complete DATA content, ending with the terminating line.
  std::vector<char> BuildMessage() const;
  // Line ends made CRLF, lines beginning with "." doubled, and lines broken at 998 characters
  // when the text is 1,000 bytes or longer.
  static void NormaliseText(std::vector<char>& text);
  // "Name <address>", "<address> Name" or a bare address; name and address.
  static std::pair<std::string, std::string> ParseAddress(const std::string& text);
  // The text after the first "@"; empty when there is none or it ends the text.
  static std::string DomainOf(const std::string& address);
  // Asks the name server (the server text) for the mail domain's exchangers; see SmtpDns.h.
  bool LookupMxHosts(std::vector<SmtpServerAddress>& candidates) const;

 protected:
  // The time written into the Date header.
  virtual time_t Now() const { return time(nullptr); }

 private:
  friend class SmtpConversation;
  void Init(uint16_t port, bool mxLookup);
  bool ResolveServer(std::vector<SmtpServerAddress>& candidates) const;
  bool Authenticate(class SmtpConversation& c, const std::string& capabilities);
  void WipePassword();

  int authMethod_ = 1;
  std::vector<SmtpRecipient> recipients_;
  std::string senderName_;
  std::string senderAddress_;
  std::string subject_;
  std::vector<char> textBody_;
  std::vector<char> htmlBody_;
  std::vector<SmtpAttachment> attachments_;
  std::string mailDomain_;
  std::string server_;
  uint16_t port_ = 0;  // network byte order
  bool mxLookup_ = false;
  bool authenticate_ = false;
  std::string userName_;
  std::string password_;
  std::string lastReply_;
  unsigned replyTimeoutMs_ = kDefaultReplyTimeoutMs;
  uint16_t nameServerPort_ = 53;
};

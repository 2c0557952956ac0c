// Crash report collection: folder, report document, compressed dump and the mail, up to a program
// that crashes with the crash handler installed.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "CrashReport/CrashReport.h"
#include "installer/installer.h"
#include "smtp_server_double.h"
#include "smtp_support.h"
#include "velora/xbase64.h"
#include "velora/xcompress.h"
#include "velora/xconfig.h"
#include "velora/xcrash.h"
#include "velora/xhash.h"
#include "velora/xlog.h"
#include "winport/fs.h"
#include "winport/text.h"

using winport_test::read_file;

namespace {

// The test program's name: the report's AppName, and, with ".exe" appended, the name looked for in
// the process list.
const char kProgram[] = "certmgr_common_tests";
// The crash mailbox: the mail's sender, the default recipient, and the login user the server
// double expects.
const char kMailbox[] = "crashreport@ca.example.cn";

// The double expecting the crash mailbox's login with the built-in password.
smtp_double::config mailbox_server() {
  // The password is left at the config's default, which MailDefaultsAndRejection treats as the
  // built-in password.
  smtp_double::config c;
  c.user = kMailbox;
  return c;
}

std::string folder() { return winport::wide_to_utf8(GetCrashDumpFolder()); }

std::shared_ptr<xconfig> load_config(const std::string& path) {
  auto config = xconfig_create();
  // "{}" is given with the path as the content to use when the file is missing.
  config->set_path(path, "{}");
  config->load();
  return config;
}

// A settings file holding the crash section's keys; its path.
std::string write_crash_config(const std::string& recipient, const std::string& password) {
  Json::Value doc;
  // A key is left out when its argument is empty, so the report falls back to its built-in value
  // for it.
  if (!recipient.empty()) doc["TaviCertManager"]["crash_email"] = recipient;
  if (!password.empty()) doc["TaviCertManager"]["crash_email_password"] = password;
  // Every call writes the same path, so each call replaces the settings file of the one before.
  std::string path = winport_test::test_root() + "/Temp/cert_manager.json";
  winport_test::write_file(path, doc.toStyledString());
  return path;
}

Json::Value parse_json(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // A document that does not parse fails the test and shows the reader's errors.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
  return v;
}

std::string unxz(const std::string& path) {
  std::string out = path + ".out";
  // "<not xz>" never equals real content, so a file that does not decompress fails the comparison
  // instead of reading an older .out file.
  if (!xcompress_create()->decompress_file(path.c_str(), out.c_str())) return "<not xz>";
  return read_file(out);
}

// The bytes of a Base64 block, decompressed.
std::string unbase64_unxz(const std::string& b64) {
  xbuffer bytes = xbase64_decode(b64);
  std::string path = winport_test::test_root() + "/Temp/attachment.xz";
  // The bytes are written to a file because the decompressor works on files.
  winport_test::write_file(path, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length()));
  return unxz(path);
}

// The Base64 block of the attachment named `name` in a captured message.
std::string attachment_of(const std::string& data, const std::string& name) {
  // An attachment's headers end with its filename line and a blank line. The Base64 block runs
  // from there to the next blank line followed by a "--" boundary.
  std::string head = "filename=\"" + name + "\"\r\n\r\n";
  size_t at = data.find(head);
  if (at == std::string::npos) return "<none>";
  at += head.size();
  return data.substr(at, data.find("\r\n\r\n--", at) - at);
}

class CrashReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavi::installer::context ctx{tavi::installer::options{}};
    // Installed once for the whole suite, before any test runs.
    ASSERT_TRUE(tavi::installer::install_crypt_providers(ctx)) << ctx.error();
  }
  void SetUp() override {
    smtp_test::fix_zone();
    // Clearing the settings here and in TearDown lets each test start on built-in defaults,
    // whatever the last test set.
    SetCrashReportConfig(nullptr);
  }
  void TearDown() override { SetCrashReportConfig(nullptr); }
};

// The dump filter's callback: `user` is the std::string registered with it, the user's
// description.
void send_report(void* user) { SendCrashReport(winport::utf8_to_wide(kProgram), *static_cast<std::string*>(user)); }

}  // namespace

TEST_F(CrashReport, DumpFolderAndPaths) {
  std::string appdata = getenv("APPDATA");
  // The crash folder is APPDATA followed by "/tavitemp", and it is created on demand.
  EXPECT_EQ(appdata + "/tavitemp", folder());
  EXPECT_TRUE(IsFolder(GetCrashDumpFolder()));
  EXPECT_TRUE(IsFolderA(GetCrashDumpFolderA()));
  // A program's dump path is the crash folder followed by "/<name>.dump".
  EXPECT_EQ(GetCrashDumpFolder() + L"/TaviCertManager.dump", GetCrashDumpFilePath(L"TaviCertManager"));
  EXPECT_EQ(GetCrashDumpFolderA() + "/TaviCertManager.dump", GetCrashDumpFilePathA("TaviCertManager"));
  EXPECT_FALSE(IsFolder(GetCrashDumpFilePath(L"TaviCertManager")));

  // APPDATA naming a file: the folder cannot be made, APPDATA alone serves.
  std::string file = smtp_test::temp_file("not-a-folder", "x");
  setenv("APPDATA", file.c_str(), 1);
  EXPECT_EQ(file, folder());
  // APPDATA too long: as if unset, the folder sits on the machine's drive.
  setenv("APPDATA", ("/" + std::string(300, 'a')).c_str(), 1);
  EXPECT_EQ(winport::drive_path("c:\\tavitemp"), folder());
  EXPECT_TRUE(IsFolderA(GetCrashDumpFolderA()));
  // APPDATA is restored so later tests use the normal folder.
  setenv("APPDATA", appdata.c_str(), 1);
}

TEST_F(CrashReport, FileDigestProcessesAndText) {
  std::string content(100000, 'm');
  std::string path = smtp_test::temp_file("hash-me.bin", content);
  std::string want;
  // The expected digest comes from the library's own MD5.
  xhash_md5(content.data(), (uint32_t)content.size(), want);
  EXPECT_EQ(want, GetFileMd5(winport::utf8_to_wide(path)));
  // An empty file still has a digest, that of zero bytes; only a missing file gives the empty
  // string.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", GetFileMd5(winport::utf8_to_wide(smtp_test::temp_file("empty", ""))));
  EXPECT_EQ("", GetFileMd5(L"/no/such/file"));

  Json::Value list = GetProcessList();
  ASSERT_TRUE(list.isArray());
  bool self = false;
  for (const auto& name : list) {
    EXPECT_NE("[System Process]", name.asString());  // the snapshot's first entry
    self = self || name.asString() == std::string(kProgram) + ".exe";
  }
  EXPECT_TRUE(self);

  EXPECT_EQ("", WideToUtf8(nullptr));
  EXPECT_EQ("", WideToUtf8(L""));
  EXPECT_EQ("\xe5\xb4\xa9\xe6\xbd\xb0 ok", WideToUtf8(L"崩潰 ok"));
}

TEST_F(CrashReport, CompressTheDump) {
  std::string dump = winport::wide_to_utf8(GetCrashDumpFilePath(L"Compressed"));
  winport_test::write_file(dump, std::string(50000, 'd') + "end");
  // Whatever the dump's name, the compressed copy is always written to dump.xz in the crash
  // folder; a missing dump gives the empty string.
  std::string xz = CompressCrashDump(winport::utf8_to_wide(dump));
  EXPECT_EQ(folder() + "/dump.xz", xz);
  EXPECT_EQ(std::string(50000, 'd') + "end", unxz(xz));
  EXPECT_EQ("", CompressCrashDump(GetCrashDumpFilePath(L"Missing")));
}

TEST_F(CrashReport, MailWithTheSettingsPassword) {
  smtp_double::config c;
  c.user = kMailbox;
  c.password = "from-the-setting";
  smtp_double::server server(c);
  SetCrashMailServer("localhost", server.port());
  // This password comes from the settings file and replaces the built-in one.
  SetCrashReportConfig(load_config(write_crash_config("ops@localhost", "from-the-setting")));
  std::string xz = smtp_test::temp_file("some.xz", "XZDATA");
  EXPECT_TRUE(MailCrashReport("{ \"doc\" : 1 }\n", xz));
  ASSERT_TRUE(server.wait_sessions(1));
  auto s = server.sessions()[0];
  EXPECT_TRUE(s.authenticated);
  // The double records the AUTH PLAIN command by the user it carried.
  EXPECT_NE(s.commands.end(),
            std::find(s.commands.begin(), s.commands.end(), "auth plain <crashreport@ca.example.cn>"));
  // Mailing also leaves the report document in dumpInfo.txt in the crash folder.
  EXPECT_EQ("{ \"doc\" : 1 }\n", read_file(folder() + "/dumpInfo.txt"));
  EXPECT_NE(std::string::npos, s.data.find("From: crashreport@ca.example.cn\r\nReply-To: crashreport@ca.example.cn\r\n"
                                           "To: ops@localhost\r\n"));
  EXPECT_NE(std::string::npos, s.data.find("\r\nSubject: CrashReport\r\n\r\n"));
  // The dump's part is named after the file given to MailCrashReport.
  EXPECT_NE(std::string::npos,
            s.data.find("Content-Type: application/X-other-1;\r\n\tname=\"some.xz\"\r\n"));
  EXPECT_EQ(Base64Encode("XZDATA", true), attachment_of(s.data, "some.xz"));
  EXPECT_EQ(Base64Encode("{ \"doc\" : 1 }\n", true), attachment_of(s.data, "dumpInfo.txt"));
  // The message carries an empty HTML body next to the attachments.
  EXPECT_NE(std::string::npos, s.data.find(Base64Encode("<html><body></body></html>", true)));
}

TEST_F(CrashReport, MailDefaultsAndRejection) {
  // Without settings: the built-in password and the crash mailbox as recipient; no dump, one attachment.
  {
    smtp_double::server server(mailbox_server());
    SetCrashMailServer("localhost", server.port());
    // A default config, used only to read the default password, which is the built-in one the
    // report sends.
    smtp_double::config want;
    EXPECT_TRUE(MailCrashReport("doc", ""));
    ASSERT_TRUE(server.wait_sessions(1));
    auto s = server.sessions()[0];
    EXPECT_EQ(want.password, s.auth_password);
    EXPECT_TRUE(s.authenticated);
    EXPECT_NE(std::string::npos, s.data.find("\r\nTo: crashreport@ca.example.cn\r\n"));
    // With no dump path the mail has no dump part; dumpInfo.txt is its only attachment.
    EXPECT_EQ(std::string::npos, s.data.find("X-other-1"));
    EXPECT_EQ(Base64Encode("doc", true), attachment_of(s.data, "dumpInfo.txt"));
  }
  // A rejected message: false, and the code goes to the log.
  std::string log = winport_test::test_root() + "/Temp/crash-mail.log";
  xlog_close();
  // The log goes to a file at verbose level, so the reply codes written on failure can be read
  // back.
  xlog_set_file(0, log.c_str());
  xlog_set_level(XLOG_LEVEL_VERBOSE);
  {
    smtp_double::config c = mailbox_server();
    // The double rejects the message with code 554.
    c.accepted = "554 5.7.1 Rejected\r\n";
    smtp_double::server server(c);
    SetCrashMailServer("localhost", server.port());
    EXPECT_FALSE(MailCrashReport("doc", ""));
  }
  // A name under .invalid never resolves, so the connection fails; the log then shows code 451.
  SetCrashMailServer("nohost.invalid", 25);
  EXPECT_FALSE(MailCrashReport("doc", ""));
  xlog_close();
  std::string text = read_file(log);
  EXPECT_NE(std::string::npos, text.find("atoi(strCode.substr(0, 3).c_str()) = 554\n")) << text;
  EXPECT_NE(std::string::npos, text.find("atoi(strCode.substr(0, 3).c_str()) = 451\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("73Kq08b51"));
}

TEST_F(CrashReport, ReportsInARowOverwriteTheFiles) {
  smtp_double::server server(mailbox_server());
  SetCrashMailServer("localhost", server.port());
  // Each report overwrites dumpInfo.txt and dump.xz in the crash folder, but each mail carries the
  // dump of its own moment.
  winport_test::write_file(winport::wide_to_utf8(GetCrashDumpFilePath(L"RowApp")), "first dump");
  SendCrashReport(L"RowApp", "first");
  winport_test::write_file(winport::wide_to_utf8(GetCrashDumpFilePath(L"RowApp")), "second dump");
  SendCrashReport(L"RowApp", "");
  ASSERT_TRUE(server.wait_sessions(2));
  Json::Value doc = parse_json(read_file(folder() + "/dumpInfo.txt"));
  // An empty description is still written as a string member.
  EXPECT_TRUE(doc["UserMessage"].isString());
  EXPECT_EQ("", doc["UserMessage"].asString());
  EXPECT_EQ("RowApp", doc["AppName"].asString());
  // No program file of that name: the digest is empty, its type still MD5.
  EXPECT_EQ("MD5", doc["FileHash"]["Type"].asString());
  EXPECT_EQ("", doc["FileHash"]["Value"].asString());
  EXPECT_EQ("second dump", unxz(folder() + "/dump.xz"));
  auto sessions = server.sessions();
  EXPECT_EQ("first dump", unbase64_unxz(attachment_of(sessions[0].data, "dump.xz")));
  EXPECT_EQ("second dump", unbase64_unxz(attachment_of(sessions[1].data, "dump.xz")));
}

// argv[1]: mail server port, argv[2]: the user's description, argv[3]: the settings file.
WINPORT_TEST_CHILD(crash_with_report) {
  rlimit r{0, 0};
  // A core size limit of 0 keeps the crash from leaving a core file.
  setrlimit(RLIMIT_CORE, &r);
  SetCrashMailServer("localhost", (uint16_t)atoi(argv[1]));
  SetCrashReportConfig(load_config(argv[3]));
  // Static, so the string passed to the filter is still alive when the crash handler calls
  // send_report.
  static std::string message = argv[2];
  // Exit code 2 tells a failed registration apart from the crash.
  if (xcrash_set_dump_filter(GetCrashDumpFilePath(winport::utf8_to_wide(kProgram)).c_str(), send_report, &message) !=
      0)
    return 2;
  // A write through the volatile address 8 raises SIGSEGV, and volatile keeps the compiler from
  // dropping the write.
  volatile uintptr_t a = 8;
  *reinterpret_cast<volatile int*>(a) = 1;
  return 0;
}

TEST_F(CrashReport, ACrashedProgramMailsItsReport) {
  smtp_double::server server(mailbox_server());
  const std::string message = "点了证书详情就崩溃了";
  // The child's status is 128 plus the signal's number, so the handler mails the report and then
  // lets SIGSEGV end the process.
  EXPECT_EQ(128 + SIGSEGV, winport_test::run_child("crash_with_report", {std::to_string(server.port()), message,
                                                               write_crash_config("ops@localhost", "")}));
  ASSERT_TRUE(server.wait_sessions(1));

  std::string dump = read_file(folder() + "/" + kProgram + ".dump");
  EXPECT_EQ(0u, dump.find("WINPORT-DUMP 1\n"));
  // dump.xz decompresses to exactly the dump left in the crash folder.
  EXPECT_EQ(dump, unxz(folder() + "/dump.xz"));

  std::string info = read_file(folder() + "/dumpInfo.txt");
  Json::Value doc = parse_json(info);
  std::vector<std::string> keys = doc.getMemberNames();
  // JsonCpp returns member names sorted, so the nine keys must match exactly, with no others.
  EXPECT_EQ((std::vector<std::string>{"AppName", "FileHash", "InstallDate", "ProcessList", "SysBit", "SysSp", "SysType",
                                      "SysVersion", "UserMessage"}),
            keys);
  // The document is written with tab indentation, AppName first, and ends with "}" and a newline.
  EXPECT_EQ(0u, info.find("{\n\t\"AppName\" : \"certmgr_common_tests\",\n\t\"FileHash\" : \n\t{\n\t\t\"Type\" : \"MD5\",\n"))
      << info;
  EXPECT_EQ("}\n", info.substr(info.size() - 2));
  // This process runs the same program file as the child, so its MD5 must equal the FileHash
  // value.
  std::string program = read_file("/proc/self/exe"), md5;
  ASSERT_FALSE(program.empty());
  xhash_md5(program.data(), (uint32_t)program.size(), md5);
  EXPECT_EQ(md5, doc["FileHash"]["Value"].asString());
  EXPECT_TRUE(doc["InstallDate"].isUInt());
  ASSERT_TRUE(doc["ProcessList"].isArray());
  bool self = false;
  for (const auto& p : doc["ProcessList"]) self = self || p.asString() == std::string(kProgram) + ".exe";
  EXPECT_TRUE(self);
  EXPECT_EQ("64-bit", doc["SysBit"].asString());
  EXPECT_EQ("Professional", doc["SysType"].asString());
  EXPECT_EQ("Microsoft Windows 10", doc["SysVersion"].asString());
  EXPECT_TRUE(doc["SysSp"].isString());
  EXPECT_EQ(message, doc["UserMessage"].asString());

  auto s = server.sessions()[0];
  EXPECT_TRUE(s.authenticated);
  EXPECT_NE(std::string::npos, s.data.find("\r\nTo: ops@localhost\r\n"));
  EXPECT_EQ(Base64Encode(read_file(folder() + "/dump.xz"), true), attachment_of(s.data, "dump.xz"));
  EXPECT_EQ(Base64Encode(info, true), attachment_of(s.data, "dumpInfo.txt"));
  // The dump.xz part comes before the dumpInfo.txt part in the message.
  EXPECT_LT(s.data.find("name=\"dump.xz\""), s.data.find("name=\"dumpInfo.txt\""));
}

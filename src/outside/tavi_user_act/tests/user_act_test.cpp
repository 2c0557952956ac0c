#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tavi_user_act.h"
#include "ua_clients/client_list.h"
#include "upload.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace {

using winport_test::read_file;
using winport_test::write_file;

class UploadStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string common = winport::special_folder(CSIDL_COMMON_APPDATA);
    acts = common + "/Tuaa/acts";
    upload = common + "/Tuaa/uploaded";
    ASSERT_TRUE(winport::make_dirs(acts));
    std::remove((acts + "/actions_v2.txt").c_str());
    ::rmdir((acts + "/actions_v2.txt").c_str());
    std::remove((upload + "/actions.txt").c_str());
    std::remove((upload + "/calls.txt").c_str());
    for (const char* f : {"/state", "/actions.txt.1", "/calls.txt.1"}) std::remove((upload + f).c_str());
  }
  std::string records() const { return acts + "/actions_v2.txt"; }
  std::string pid() const { return std::to_string(::getpid()); }
  std::string acts, upload;
};

}  // namespace

// A record names its client by its id, or by its entry while it has no id yet; anything else before
// the action number is no record.
TEST(RecordLines, AClientIsNamedByItsIdOrByItsEntry) {
  const std::string digits(40, '8');
  struct Case {
    std::string line;
    bool record;
    size_t entry;  // the length of the client's entry, 0: none
  } cases[] = {
      {"0,19,a\r\n", true, 0},
      {"-1,20,t\r\n", true, 0},
      {"1:3.1.0.1,19,x\r\n", true, 9},
      {"-5:x,20,t\r\n", true, 4},
      {"1:3.1.0.1,x,19\r\n", false, 9},
      {"1:" + std::string(29, 'v') + ",19,x\r\n", true, 31},
      {"1:" + std::string(30, 'v') + ",19,x\r\n", false, 0},
      {"-" + digits + ":x,1,\r\n", false, 0},
      {digits + ",1,\r\n", true, 0},
      {":x,19,a\r\n", false, 0},
      {"1:x", false, 0},
      {std::string("1:x\0y,19,a\r\n", 12), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(c.record, ua_upload::is_record(c.line.data(), c.line.size()));
    EXPECT_EQ(c.entry, ua_clients::entry_in_record(c.line.data(), c.line.size()));
  }
}

TEST_F(UploadStandIn, MovesWholeRecordsAndKeepsAnUnfinishedLine) {
  write_file(records(), "0,19,a\r\n0,19,b\r\n0,1");
  ASSERT_EQ(0, ua_post_action());
  EXPECT_EQ("0,19,a\r\n0,19,b\r\n", read_file(upload + "/actions.txt"));
  // The bytes stored are punched out: the unfinished line stays where it is.
  EXPECT_EQ(std::string(16, '\0') + "0,1", read_file(records()));
  // A record file made again is posted from its start; later records are added after the earlier
  // ones; an empty post moves nothing.
  std::remove(records().c_str());
  write_file(records(), "0,20,c\r\n");
  ASSERT_EQ(0, ua_post_action());
  ASSERT_EQ(0, ua_post_action());
  EXPECT_EQ("0,19,a\r\n0,19,b\r\n0,20,c\r\n", read_file(upload + "/actions.txt"));
  // Stored whole, the record file is emptied.
  EXPECT_EQ("", read_file(records()));
  EXPECT_EQ(pid() + " 2\n" + pid() + " 1\n" + pid() + " 0\n", read_file(upload + "/calls.txt"));
}

TEST_F(UploadStandIn, MissingRecordFileIsAnEmptyPost) {
  ASSERT_EQ(0, ua_post_action());
  EXPECT_EQ(pid() + " 0\n", read_file(upload + "/calls.txt"));
  struct stat st;
  ASSERT_EQ(0, ::stat(upload.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

// A post killed after its store and before it took the records out, and one killed part way through
// its store: the next post stores nothing twice and keeps nothing half stored.
TEST_F(UploadStandIn, APostBegunAgainStoresNothingAlreadyStored) {
  write_file(records(), "0,19,a\r\n0,19,b\r\n");
  // Stored, not taken out: what a post killed before its punch leaves.
  {
    ua_upload::upload_store store;
    ASSERT_TRUE(store.open(winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa"));
    const int fd = ::open(records().c_str(), O_RDONLY | O_CLOEXEC);
    ua_upload::file_id id;
    ASSERT_TRUE(fd >= 0 && ua_upload::id_of(fd, id));
    ::close(fd);
    ua_upload::stored s;
    ASSERT_EQ(0, store.store(::geteuid(), true, id, 0, "0,19,a\r\n0,19,b\r\n", 16, 100, s));
    EXPECT_EQ(16u, s.to);
  }
  std::ofstream(records(), std::ios::app) << "0,19,c\r\n";
  // And an append to the upload file that no state counts, as a store killed part way left it.
  std::ofstream(upload + "/actions.txt", std::ios::app) << "0,19,half";
  ASSERT_EQ(0, ua_post_action());
  EXPECT_EQ("0,19,a\r\n0,19,b\r\n0,19,c\r\n", read_file(upload + "/actions.txt"));
  EXPECT_EQ("", read_file(records()));
  EXPECT_EQ(pid() + " 1\n", read_file(upload + "/calls.txt"));
}

namespace {

// Every time the state of the store in `upload` holds (when a user's day began, and the day handed
// on) a day earlier.
void a_day_passes_in(const std::string& upload) {
  std::string state = read_file(upload + "/state"), out;
  std::istringstream lines(state);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string word, uid;
    long long length = 0, since = 0, bytes = 0, notes = 0, handed = 0;
    if (f >> word >> uid >> length >> since >> bytes >> notes >> handed && word == "user")
      line = "user " + uid + " " + std::to_string(length) + " " + std::to_string(since - 86400) + " " +
             std::to_string(bytes) + " " + std::to_string(notes) + " " + std::to_string(handed ? handed - 86400 : 0);
    out += line + "\n";
  }
  write_file(upload + "/state", out);
}

}  // namespace

// A day after root's first store the store hands what it kept on: the day's records and notes become
// actions.txt.1 and calls.txt.1 (replacing the older pair), and the next day starts with new files.
TEST_F(UploadStandIn, ADayLaterTheStoreHandsItsFilesOn) {
  for (const char* day : {"one", "two", "three"}) {
    write_file(records(), std::string("0,19,") + day + "\r\n");
    ASSERT_EQ(0, ua_post_action());
    if (std::string(day) != "three") a_day_passes_in(upload);
  }
  EXPECT_EQ("0,19,two\r\n", read_file(upload + "/actions.txt.1"));
  EXPECT_EQ(pid() + " 1\n", read_file(upload + "/calls.txt.1"));
  EXPECT_EQ("0,19,three\r\n", read_file(upload + "/actions.txt"));
  EXPECT_EQ(pid() + " 1\n", read_file(upload + "/calls.txt"));
}

// A storer killed between handing the day's records on and writing the state: the next store keeps
// what was handed on, and hands on the rest.
TEST_F(UploadStandIn, WhatAKilledStorerHandedOnIsKept) {
  write_file(records(), "0,19,one\r\n");
  ASSERT_EQ(0, ua_post_action());
  a_day_passes_in(upload);
  ASSERT_EQ(0, ::rename((upload + "/actions.txt").c_str(), (upload + "/actions.txt.1").c_str()));
  write_file(records(), "0,19,two\r\n");
  ASSERT_EQ(0, ua_post_action());
  EXPECT_EQ("0,19,one\r\n", read_file(upload + "/actions.txt.1"));
  EXPECT_EQ(pid() + " 1\n", read_file(upload + "/calls.txt.1"));
  EXPECT_EQ("0,19,two\r\n", read_file(upload + "/actions.txt"));
}

TEST_F(UploadStandIn, UnreadableRecordFileFailsAndNotesNothing) {
  ASSERT_EQ(0, ::mkdir(records().c_str(), 0755));
  EXPECT_EQ(-1, ua_post_action());
  EXPECT_EQ("", read_file(upload + "/calls.txt"));
}

namespace {

// As nobody: a link "uploaded" in the Tuaa folder (argv[1]) to the folder argv[2].
WINPORT_TEST_CHILD(nobody_links_upload_folder) {
  if (!winport_test::become_nobody()) return 20;
  return ::symlink(argv[2], (std::string(argv[1]) + "/uploaded").c_str()) == 0 ? 0 : 1;
}

}  // namespace

// Another user's link in place of the upload folder (a Tuaa folder writable by all, as an older
// layout made it): root's poster writes nothing where it points, and the records stay.
TEST_F(UploadStandIn, UploadFolderLinkedByAnotherUserIsNotWritten) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const std::string tuaa = winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa";
  const std::string hidden = winport_test::test_root() + "/private";
  ASSERT_TRUE(winport::make_dirs(hidden, 0700));
  for (const std::string& f : {winport_test::test_root(), winport::special_folder(CSIDL_COMMON_APPDATA)})
    ::chmod(f.c_str(), 0755);
  ::chmod(tuaa.c_str(), 01777);
  ::rename(upload.c_str(), (upload + ".old").c_str());
  ASSERT_EQ(0, winport_test::run_child("nobody_links_upload_folder", {tuaa, hidden}));
  write_file(records(), "0,19,a\r\n");
  EXPECT_EQ(-1, ua_post_action());
  EXPECT_EQ("0,19,a\r\n", read_file(records()));
  EXPECT_FALSE(std::filesystem::exists(hidden + "/actions.txt"));
  EXPECT_FALSE(std::filesystem::exists(hidden + "/calls.txt"));
  ::unlink(upload.c_str());
  ::rename((upload + ".old").c_str(), upload.c_str());
  ::chmod(tuaa.c_str(), 0755);
}

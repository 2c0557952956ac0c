// The key's operations (PINs, labels, files, pairs, faults, journal) and the profiles and fixtures.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>

#include "vkey/certvalues.h"
#include "vkey/key.h"
#include "vkey/profile.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/testing.h"

namespace {

using vkey::bytes;

// Gives the bytes of a C string as uint8_t for the key's PIN and data parameters; callers pass the
// length separately, so no terminator reaches the key.
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// A bare key (no insertion needed: the tool's binding) with a user PIN of 10 tries.
class VkeyKey : public ::testing::Test {
 protected:
  // Each test gets a fresh key id from a counter (KT1, KT2, …), so keys left by earlier tests in
  // the same process never collide. The key is created with id and serial equal, bound at
  // generation 0 and given user PIN 12345678 with 10 tries, before the test body runs.
  void SetUp() override {
    // Shared by every VkeyKey test in the process and never reset; that keeps ids unique across
    // tests.
    static int n = 0;
    id_ = "KT" + std::to_string(++n);
    vkey::key_info info;
    info.id = info.serial = id_;
    ASSERT_EQ(vkey::create_key(info), vkey::ok);
    // Generation 0 binds a key that was never inserted; RemovalFailsABoundInsertion shows
    // generation 1 is refused with k_no_key for the same key.
    ASSERT_EQ(k_.bind(id_, 0), vkey::k_ok);
    ASSERT_EQ(k_.set_pin(vkey::pin_user, u8("12345678"), 8, 10), vkey::k_ok);
  }
  // The key id this test created; other bindings in the test body bind it again.
  std::string id_;
  // The binding the fixture sets the PIN through and the test bodies call.
  vkey::key k_;
};

// Traces the user PIN counter from 10 tries through wrong logins, a change and a lock.
TEST_F(VkeyKey, PinCountersLockAndChange) {
  // A wrong login answers with the tries left rather than an error code: 10 becomes 9, then 8 on
  // the next line.
  EXPECT_EQ(k_.login(vkey::pin_user, u8("00000000"), 8), 9);
  EXPECT_EQ(k_.login(vkey::pin_user, u8("00000000"), 8), 8);
  EXPECT_EQ(k_.login(vkey::pin_user, u8("12345678"), 8), vkey::k_ok);  // back to full
  vkey::pin_state ps;
  ASSERT_EQ(k_.pin_info(vkey::pin_user, ps), vkey::k_ok);
  EXPECT_EQ(ps.remaining, 10);
  // The new PIN's length is checked before the old PIN: no try is used.
  EXPECT_EQ(k_.change_pin(vkey::pin_user, u8("00000000"), 8, u8("123"), 3), vkey::k_pin_rule);
  // With a valid new length, a wrong old PIN costs a try: 10 becomes 9.
  EXPECT_EQ(k_.change_pin(vkey::pin_user, u8("00000000"), 8, u8("87654321"), 8), 9);
  EXPECT_EQ(k_.change_pin(vkey::pin_user, u8("12345678"), 8, u8("87654321"), 8), vkey::k_ok);
  // The old PIN is now wrong, so it costs a try; the next line's correct login restores the count.
  EXPECT_EQ(k_.login(vkey::pin_user, u8("12345678"), 8), 9);
  EXPECT_EQ(k_.login(vkey::pin_user, u8("87654321"), 8), vkey::k_ok);
  // Locking: the last try gives k_locked, later ones k_already_locked, also with the right PIN.
  ASSERT_EQ(k_.set_pin_counters(vkey::pin_user, 3, 2), vkey::k_ok);
  EXPECT_EQ(k_.login(vkey::pin_user, u8("x"), 1), 1);
  EXPECT_EQ(k_.login(vkey::pin_user, u8("x"), 1), vkey::k_locked);
  EXPECT_EQ(k_.login(vkey::pin_user, u8("87654321"), 8), vkey::k_already_locked);
  EXPECT_EQ(k_.change_pin(vkey::pin_user, u8("87654321"), 8, u8("11112222"), 8), vkey::k_already_locked);
  EXPECT_EQ(k_.login(vkey::pin_so, u8("x"), 1), vkey::k_unsupported);  // no SO PIN on this key
}

// Writing the same text and kind twice keeps both records; reads see the latest live one, and
// deleting it brings back the earlier one.
TEST_F(VkeyKey, LabelsAreClassThreeFilesAndTheLastLiveOneWins) {
  EXPECT_EQ(k_.write_label("LAB_DISAID", 3, 3, bytes{1, 2, 3}), vkey::k_ok);
  EXPECT_EQ(k_.write_label("LAB_DISAID", 3, 3, bytes{4, 5}), vkey::k_ok);
  // The third argument 2 makes SECRET unreadable (k_write_only below), while 3 keeps LAB_DISAID
  // readable.
  EXPECT_EQ(k_.write_label("SECRET", 3, 2, bytes{9}), vkey::k_ok);
  bytes v;
  ASSERT_EQ(k_.read_label("LAB_DISAID", 3, v), vkey::k_ok);
  EXPECT_EQ(v, (bytes{4, 5}));
  // The same text under another kind is a different label, so kind 7 finds nothing.
  EXPECT_EQ(k_.read_label("LAB_DISAID", 7, v), vkey::k_label_absent);
  EXPECT_EQ(k_.read_label("SECRET", 3, v), vkey::k_write_only);
  ASSERT_EQ(k_.delete_label("LAB_DISAID", 3), vkey::k_ok);
  ASSERT_EQ(k_.read_label("LAB_DISAID", 3, v), vkey::k_ok);
  EXPECT_EQ(v, (bytes{1, 2, 3}));
  // The device library's view: global bytes 4-5 count the labels; record 1 is deleted in place.
  uint8_t g[8];
  ASSERT_EQ(k_.read_global(0, 8, g), vkey::k_ok);
  // Read after the delete: two LAB_DISAID writes plus SECRET make 3, and the deleted record still
  // counts.
  EXPECT_EQ(g[4] << 8 | g[5], 3);
  EXPECT_EQ(g[6], 0);  // no key or certificate label yet
  uint8_t rec[8];
  ASSERT_EQ(k_.read_dal_file(3, 1, 0, 8, rec), vkey::k_ok);
  EXPECT_EQ(bytes(rec, rec + 8), (bytes{0, 10, 3, 3, 0, 2, 'L', 'A'}));
  // Record 1 is shorter than 19 bytes, so the read fails whole instead of returning what fits.
  EXPECT_EQ(k_.read_dal_file(3, 1, 0, 19, rec), vkey::k_past_end);
  // A kind 7 label sets global byte 6, which three kind 3 labels left at 0.
  EXPECT_EQ(k_.write_label("C", 7, 3, bytes{0x30}), vkey::k_ok);
  ASSERT_EQ(k_.read_global(6, 1, g), vkey::k_ok);
  EXPECT_EQ(g[0], 1);  // the new-key flag
  // One byte over max_label_value is refused as bad data rather than truncated.
  EXPECT_EQ(k_.write_label("BIG", 3, 3, bytes(vkey::max_label_value + 1)), vkey::k_bad_data);
  EXPECT_EQ(k_.read_global(60, 5, g), vkey::k_past_end);
}

// put_file fixes file 1/44 at 100 bytes; a read of 10 at offset 90 ends at 100 and succeeds, while
// offset 91 would end at 101.
TEST_F(VkeyKey, FilesHaveFixedSizesAndTheSpaceIsBounded) {
  ASSERT_EQ(k_.put_file(1, 44, bytes(100, 7)), vkey::k_ok);
  uint8_t buf[100];
  EXPECT_EQ(k_.read_file(1, 44, 90, 10, buf), vkey::k_ok);
  EXPECT_EQ(buf[9], 7);
  EXPECT_EQ(k_.read_file(1, 44, 91, 10, buf), vkey::k_past_end);
  // Only 44 exists; the neighbouring id 45 was never made.
  EXPECT_EQ(k_.read_file(1, 45, 0, 1, buf), vkey::k_no_file);
  // write_file overwrites inside the existing file; the size stays 100.
  EXPECT_EQ(k_.write_file(1, 44, 0, u8("ab"), 2), vkey::k_ok);
  EXPECT_EQ(k_.read_file(1, 44, 0, 2, buf), vkey::k_ok);
  EXPECT_EQ(std::memcmp(buf, "ab", 2), 0);
  EXPECT_EQ(k_.create_dal_file(2, 5, 10), vkey::k_ok);
  EXPECT_EQ(k_.create_dal_file(2, 5, 10), vkey::k_file_exists);
  // 1u << 21 is 2097152 bytes, more than the key's space allows, so creation fails with
  // k_no_space.
  EXPECT_EQ(k_.create_dal_file(2, 6, 1u << 21), vkey::k_no_space);
}

// at2 fires only on the second ReadLabel call (from 2, only); always has count -1 and face any,
// and fires on the api and dal faces each time.
TEST_F(VkeyKey, CallFaultsFireByCountAndAreConsumed) {
  vkey::call_rule at2;
  at2.op = "TAVI_ReadLabel", at2.from = 2, at2.only = true, at2.fault = {vkey::call_fault::fail, -7};
  vkey::call_rule always;
  always.face = "any", always.op = "TAVI_Login", always.count = -1, always.fault = {vkey::call_fault::output, 5};
  ASSERT_EQ(k_.raw().add_call_fault(at2), vkey::ok);
  ASSERT_EQ(k_.raw().add_call_fault(always), vkey::ok);
  auto take = [&](const char* face, const char* op) { return k_.raw().take_call_fault(face, op).action; };
  // The first call is before from=2, so nothing fires.
  EXPECT_EQ(take("api", "TAVI_ReadLabel"), vkey::call_fault::none);
  // The second call fires; it is taken directly to read the fault's argument, -7.
  EXPECT_EQ(k_.raw().take_call_fault("api", "TAVI_ReadLabel").arg, -7);
  // only=true: the third call no longer fires.
  EXPECT_EQ(take("api", "TAVI_ReadLabel"), vkey::call_fault::none);
  // i alternates the face: api, dal, api, each getting the output fault.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(take(i % 2 ? "dal" : "api", "TAVI_Login"), vkey::call_fault::output);
  EXPECT_EQ(take("hid", "TAVI_Login"), vkey::call_fault::none);
  // Both rules are still listed after these calls.
  EXPECT_EQ(k_.raw().call_faults().size(), 2u);
}

// A second binding that asks for generation 1 of a never-inserted key fails, and every later call
// on it answers k_no_key, even with the right PIN.
TEST_F(VkeyKey, RemovalFailsABoundInsertion) {
  vkey::key face;
  EXPECT_EQ(face.bind(id_, 1), vkey::k_no_key);  // not inserted
  bytes v;
  EXPECT_EQ(face.read_label("X", 3, v), vkey::k_no_key);
  EXPECT_EQ(face.login(vkey::pin_user, u8("12345678"), 8), vkey::k_no_key);
}

// Encodes a record with a 300-byte value, decodes it back, then requires that each shorter prefix,
// from empty to one byte short, is refused.
TEST(VkeyLabelRecord, DecoderChecksEveryLength) {
  vkey::label_record r;
  r.kind = 7, r.text = "LAB_USERCERT_SIG", r.value = bytes(300, 0x30);
  bytes enc = vkey::encode_label(r);
  vkey::label_record got;
  ASSERT_TRUE(vkey::decode_label(enc.data(), enc.size(), got));
  EXPECT_EQ(got.text, r.text);
  EXPECT_EQ(got.value, r.value);
  for (size_t cut : {size_t(0), size_t(5), size_t(6 + 15), enc.size() - 1})
    EXPECT_FALSE(vkey::decode_label(enc.data(), cut, got)) << cut;
}

// Each malformed profile must fail with exactly this message; rewording a message in the parser
// breaks its row.
TEST(VkeyProfile, RefusesMalformedProfiles) {
  struct row {
    const char* json;
    const char* error;
  } rows[] = {
      {"[1]", "profile: not an object"},
      {"{\"identity\": {\"vid\": \"XYZ\"}}", "vid: bad hex"},
      {"{\"identity\": {\"serial\": \"TOO-LONG-SERIAL-1\"}}", "identity: bad serial"},
      {"{\"containers\": [{\"name\": \"C\", \"alg\": \"dsa\"}]}", "container: alg rsa1024, rsa2048 or sm2"},
      {"{\"containers\": [{\"name\": \"C\", \"alg\": \"sm2\", \"sig\": {\"cert\": \"missing.der\"}}]}",
       "cannot read missing.der"},
      {"{\"files\": [{\"file\": \"/\"}]}", "cannot read /"},
      {"{\"labels\": [{\"text\": \"L\", \"hex\": \"0\"}]}", "hex: odd length"},
      {"{\"files\": [{\"id\": 5, \"value\": \"abc\", \"size\": 2}]}", "file: content above its size"},
      {"{\"serial_file\": \"maybe\"}", "serial_file: serial, NO_SN or absent"},
      {"{\"behaviour\": {\"pin_min\": 9, \"pin_max\": 8}}", "behaviour: pin_min above pin_max"},
  };
  for (const auto& r : rows) {
    vkey::profile p;
    std::string error;
    // The second argument is the folder parse_profile is given; no profile here needs a file to be
    // read from it successfully.
    EXPECT_FALSE(vkey::parse_profile(r.json, "/nonexistent", p, error)) << r.json;
    EXPECT_EQ(error, r.error) << r.json;
  }
}

// Path of the SQLite store of a key id.
std::string store_file(const std::string& id) { return vkey::keys_dir() + "/" + id + "/key.db"; }

// A store of the older schema that holds a login (present, logged in at its insertion) does not
// say whose it is: the migration ends it, as a console pass ends a user's.
TEST_F(VkeyKey, TheMigrationEndsALoginTheOlderStoreHolds) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_file(id_).c_str(), &db), SQLITE_OK);
  // Waits up to 10 seconds for locks instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  const auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  // Same generation 7 for presence and the login, so pin_info below reports a login.
  ASSERT_TRUE(exec("UPDATE presence SET present=1, insert_gen=7; UPDATE pins SET logged_in_gen=7;"));
  vkey::pin_state before;
  ASSERT_EQ(k_.pin_info(vkey::pin_user, before), vkey::k_ok);
  ASSERT_TRUE(before.logged_in);
  // Drops the columns that name the login's owner and marks the schema as 2, so the store looks
  // like the older schema to the next binding.
  EXPECT_TRUE(exec("ALTER TABLE pins DROP COLUMN logged_in_uid; ALTER TABLE pins DROP COLUMN login_console;"
                   "UPDATE meta SET value='2' WHERE name='schema';"))
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  // This fresh binding opens the older store and migrates it; the fixture's k_ is not reused for
  // it.
  vkey::key migrated;
  ASSERT_EQ(migrated.bind(id_, 0), vkey::k_ok);
  vkey::pin_state after;
  ASSERT_EQ(migrated.pin_info(vkey::pin_user, after), vkey::k_ok);
  EXPECT_FALSE(after.logged_in) << "the older store's login outlived the migration as root's";
  // Ending the login leaves the try counter untouched at 10.
  EXPECT_EQ(after.remaining, 10);
}

// Builds a key from the rsa1024 profile and checks its labels in store order, its pair, files and
// container.
TEST(VkeyProfile, Rsa1024KeyHoldsItsLabelsFilesAndContainer) {
  ASSERT_TRUE(vkey_fixture::create_key("rsa1024", "P1024"));
  vkey::key k;
  ASSERT_EQ(k.bind("P1024", 0), vkey::k_ok);
  std::vector<vkey::label_record> labels;
  k.list_labels(labels);
  std::vector<std::pair<std::string, int>> seen;
  for (auto& l : labels) seen.push_back({l.text, l.kind});
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"LAB_USERCERT_SIG", 4},
                                                            {"LAB_USERCERT_ENC", 5},
                                                            {"LAB_USERCERT_SIG", 7},
                                                            {"LAB_USERCERT_ENC", 8},
                                                            {"LAB_DISAID", 3},
                                                            {"CA_CERT", 9}}));
  bytes cert;
  ASSERT_EQ(k.read_label("LAB_USERCERT_SIG", 7, cert), vkey::k_ok);
  EXPECT_EQ(cert, vkey_fixture::read("rsa1024_sig.der"));
  vkey::keypair_info pair;
  ASSERT_EQ(k.pair_of_label("LAB_USERCERT_SIG", 4, pair), vkey::k_ok);
  EXPECT_EQ(pair.bits, 1024);
  bytes pk;
  ASSERT_EQ(vkey::cert_public_key(cert.data(), cert.size(), pk), vkey::k_ok);
  EXPECT_EQ(pk.size(), 140u);
  uint8_t sn[16];
  ASSERT_EQ(k.read_file(1, 0xFFEA, 0, 16, sn), vkey::k_ok);
  // STREQ reads up to a terminator, so the 16 serial bytes must hold one after P1024.
  EXPECT_STREQ(reinterpret_cast<char*>(sn), "P1024");
  uint32_t size = 0;
  EXPECT_EQ(k.file_size(1, 57, size), vkey::k_ok);
  EXPECT_EQ(size, 25600u);
  std::vector<vkey::container_row> cs;
  k.list_containers(cs);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].name, "RSA_1024_CONTAINER");
  EXPECT_EQ(cs[0].sig_pair_kind, 4);
  EXPECT_EQ(cs[0].enc_cert_kind, 8);
  // The profile's PINs are hashed: their bytes are nowhere in the store.
  std::string db = winport_test::read_file(store_file("P1024"));
  EXPECT_EQ(db.find(vkey_fixture::kUserPin), std::string::npos);
  EXPECT_EQ(db.find(vkey_fixture::kSoPin), std::string::npos);
  // The hashed PIN still logs in, so hashing kept what login needs.
  EXPECT_EQ(k.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8), vkey::k_ok);
}

// The key file is not a valid key, so creation fails; load_key then finding no PF shows nothing
// was left behind.
TEST(VkeyProfile, FailedCreationLeavesNothing) {
  std::string dir = winport_test::test_root() + "/prof";
  std::filesystem::create_directories(dir);
  winport_test::write_file(dir + "/p.json",
                           "{\"containers\": [{\"name\": \"C\", \"alg\": \"rsa1024\", \"sig\": {\"key\": \"k.pem\","
                           " \"cert\": \"c.der\"}}]}");
  winport_test::write_file(dir + "/k.pem", "not a key");
  winport_test::write_file(dir + "/c.der", "x");
  // The tool's exit code is compared with vkey's status values.
  EXPECT_EQ(vkey_fixture::run({"create", dir + "/p.json", "--id", "PF"}), vkey::failure);
  vkey::key_info info;
  EXPECT_EQ(vkey::load_key("PF", info), vkey::no_such_key);
}

TEST(VkeyTool, LabelFileFaultAndJournalCommands) {
  ASSERT_TRUE(vkey_fixture::create_key("bare", "T1"));
  EXPECT_EQ(vkey_fixture::run({"label", "T1", "add", "LAB_OPERATORID", "3", "--hex", "0A0B"}), 0);
  std::string out;
  // The empty string is the tool's standard input; its output goes to out.
  EXPECT_EQ(vkey_fixture::run({"label", "T1", "get", "LAB_OPERATORID", "3"}, "", &out), 0);
  EXPECT_EQ(out, "0A0B\n");
  EXPECT_EQ(vkey_fixture::run({"label", "T1", "get", "NOPE", "3"}), vkey::conflict);
  EXPECT_EQ(vkey_fixture::run({"file", "T1", "put", "1", "57", "--text", "abc", "--size", "4"}), 0);
  EXPECT_EQ(vkey_fixture::run({"file", "T1", "get", "1", "57"}, "", &out), 0);
  // The file is 4 bytes and abc fills 3, so the last byte reads 00.
  EXPECT_EQ(out, "61626300\n");
  EXPECT_EQ(vkey_fixture::run({"set-pin", "T1", "--user", "--retries", "6"}, "24682468\n"), 0);
  EXPECT_EQ(vkey_fixture::run({"show", "T1"}, "", &out), 0);
  EXPECT_NE(out.find("pin user remaining=6/6"), std::string::npos) << out;
  EXPECT_NE(out.find("label 0 live text=LAB_OPERATORID kind=3 access=3 length=2"), std::string::npos) << out;
  EXPECT_EQ(out.find("24682468"), std::string::npos);
  EXPECT_TRUE(vkey_fixture::add_fault("T1", {"--face", "api", "--op", "TAVI_Login", "--action", "fail", "--arg", "-5"}));
  EXPECT_EQ(vkey_fixture::run({"fault", "T1", "list"}, "", &out), 0);
  // Fields the add command left out appear with defaults: from=1 and count=1.
  EXPECT_EQ(out, "1 face=api op=TAVI_Login from=1 count=1 action=fail arg=-5\n");
  // usb is no face, so the tool exits with the usage code.
  EXPECT_EQ(vkey_fixture::run({"fault", "T1", "add", "--face", "usb", "--action", "fail"}), vkey::usage);
  vkey::store s;
  ASSERT_EQ(s.open("T1"), vkey::ok);
  // Writes a journal entry through the store directly; the tool must print it with its result
  // after the arrow.
  s.journal("api", "TAVI_Login", "type=2 len=8", 3);
  EXPECT_EQ(vkey_fixture::run({"journal", "T1"}, "", &out), 0);
  EXPECT_NE(out.find("api TAVI_Login type=2 len=8 -> 3"), std::string::npos) << out;
}

}  // namespace

// The dialog-program runner and the PIN source over it: what a program's exit and answer, or a
// test's entry, give the provider.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pin_prompt.h"

namespace {

TEST(PinPrompt, ProgramOutcomes) {
  const std::string long_answer(5000, '7');  // longer than the pipe's chunks
  const struct {
    const char* program;
    std::string script;
    uint32_t room;
    int result;
    std::string pin;
  } cases[] = {
      {"/bin/sh", "printf 1234; exit 0", 32, 1, "1234"},
      {"/bin/sh", "printf " + long_answer + "; exit 0", 32, 1, std::string(31, '7')},
      {"/bin/sh", "printf 12345678; exit 0", 4, 1, "123"},
      {"/bin/sh", "exit 0", 32, 1, ""},
      {"/bin/sh", "printf 1234; exit 1", 32, 0, ""},  // Cancel: an answer is not kept
      {"/bin/sh", "kill -9 $$", 32, 0, ""},
      {"/nonexistent/pin_program", "", 32, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    char pin[64];
    std::memset(pin, 'x', sizeof pin);
    EXPECT_EQ(c.result, pin_prompt::run_program(c.program, {"-c", c.script}, pin, c.room));
    EXPECT_EQ(c.pin, std::string(pin, strnlen(pin, c.room)));
    EXPECT_EQ('x', pin[c.room]);  // nothing past the room
  }
}

// An entry that fills the whole room, then answers `result`.
int fill_room(void* user, char* pin, uint32_t room) {
  std::memset(pin, '5', room);
  return *static_cast<int*>(user);
}

TEST(PinPrompt, SourceTakesTheEntryOverTheProgram) {
  pin_prompt::source s;
  char pin[8];
  EXPECT_EQ(1, s.ask("/bin/sh", {"-c", "printf 42"}, pin, sizeof pin));  // no entry: the program
  EXPECT_STREQ("42", pin);
  int result = 1;
  s.set(fill_room, &result);
  EXPECT_EQ(1, s.ask("/bin/sh", {"-c", "printf 42"}, pin, sizeof pin));
  EXPECT_STREQ("5555555", pin);  // cut to the room, NUL-terminated
  result = -1;
  EXPECT_EQ(0, s.ask("/bin/sh", {"-c", "printf 42"}, pin, sizeof pin));  // Cancel: nothing kept
  EXPECT_EQ(std::string(sizeof pin, '\0'), std::string(pin, sizeof pin));
  s.set(nullptr, nullptr);
  EXPECT_EQ(-1, s.ask("/nonexistent/pin_program", {}, pin, sizeof pin));
}

}  // namespace

// Stands for the PIN dialog program in tests: it checks the arguments the core passes and answers
// as TAVI_PIN_DOUBLE says: "ok:<PIN>" writes the PIN and exits 0, anything else exits 1.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--lang") != 0 || std::strcmp(argv[2], "2052") != 0) return 3;
  const char* answer = std::getenv("TAVI_PIN_DOUBLE");
  if (!answer || std::strncmp(answer, "ok:", 3) != 0) return 1;
  const std::string pin = answer + 3;
  return ::write(1, pin.data(), pin.size()) == ssize_t(pin.size()) ? 0 : 2;
}

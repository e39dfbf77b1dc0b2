// Programs of this build as the tests start them. In a cross build (the arm64
// one) they cannot be executed here directly: they run through the emulator
// that CMake's CROSSCOMPILING_EMULATOR names (qemu-user), which the test
// programs themselves run under too. Native builds have no emulator.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The emulator's command words; empty in a native build.
inline std::vector<std::string> Emulator() {
  std::vector<std::string> words;
#ifdef HOSTAGENT_EMULATOR
  std::istringstream in(HOSTAGENT_EMULATOR);
  for (std::string w; in >> w;) words.push_back(w);
#endif
  return words;
}

inline bool UnderEmulator() {
  return !Emulator().empty();
}

// The command that runs `program`, a program of this build.
inline std::vector<std::string> TargetCommand(const std::string& program) {
  std::vector<std::string> command = Emulator();
  command.push_back(program);
  return command;
}

}  // namespace testsupport

/*
 * Writes the script into its own temporary folder and makes it owner-only executable; path_, built
 * after dir_, puts that folder first on PATH.
 */
#include "support/fake_program.h"

#include <fstream>
#include <stdexcept>

namespace testsupport {

FakeProgram::FakeProgram(const std::string& name, const std::string& body)
    : path_("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str()) {
  {
    std::ofstream script(dir_ / name);
    script << "#!/bin/sh\n" << body;
    if (!script.flush()) throw std::runtime_error("cannot write the fake " + name);
  }
  std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
}

}  // namespace testsupport

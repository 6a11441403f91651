#pragma once
// A shell script standing in for a program the system starts, found first on PATH for the
// length of one scope, in a fresh temporary folder of its own.

#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace testsupport {

class FakeProgram {
 public:
  // `body` is the script after its "#!/bin/sh" line. The system's own programs stay reachable.
  FakeProgram(const std::string& name, const std::string& body);
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

}  // namespace testsupport

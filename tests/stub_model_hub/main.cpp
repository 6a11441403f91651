// The stub model hub as a program, for page tests: serves the given files on 127.0.0.1, prints
// its base address on standard output, and stops when standard input closes.
//   stub_model_hub [--answer MODE] [--redirects N] [--ignore-range] URLPATH=FILE ...
// Options apply to the files after them. MODE: whole, not_found, server_error, short_body, cut,
// stall, wrong_digest, too_long, slow. The requests received are listed on standard error at the end.

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "support/stub_model_hub.h"

namespace {

using testsupport::StubModelHub;

const std::map<std::string, StubModelHub::Answer> answers = {
    {"whole", StubModelHub::Answer::whole},
    {"not_found", StubModelHub::Answer::not_found},
    {"server_error", StubModelHub::Answer::server_error},
    {"short_body", StubModelHub::Answer::short_body},
    {"cut", StubModelHub::Answer::cut},
    {"stall", StubModelHub::Answer::stall},
    {"wrong_digest", StubModelHub::Answer::wrong_digest},
    {"too_long", StubModelHub::Answer::too_long},
    {"slow", StubModelHub::Answer::slow},
};

int usage() {
  std::cerr << "usage: stub_model_hub [--answer MODE] [--redirects N] [--ignore-range] URLPATH=FILE ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  StubModelHub hub;
  StubModelHub::File options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--answer" && i + 1 < argc && answers.contains(argv[i + 1])) {
      options.answer = answers.at(argv[++i]);
    } else if (arg == "--redirects" && i + 1 < argc) {
      options.redirects = std::stoi(argv[++i]);
    } else if (arg == "--ignore-range") {
      options.honour_range = false;
    } else if (auto eq = arg.find('='); arg.starts_with('/') && eq != std::string::npos) {
      std::ifstream in(arg.substr(eq + 1), std::ios::binary);
      if (!in) return usage();
      std::ostringstream content;
      content << in.rdbuf();
      auto file = options;
      file.content = content.str();
      hub.put_path(arg.substr(0, eq), std::move(file));
    } else {
      return usage();
    }
  }
  std::cout << hub.base() << std::endl;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  for (auto& request : hub.requests())
    std::cerr << request.path << (request.range.empty() ? "" : " " + request.range) << "\n";
  return 0;
}

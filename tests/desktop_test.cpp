// The desktop helpers: the browser and file-manager requests, the site address and the UI
// log's place.

#include "desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/fake_program.h"
#include "support/file_manager_stub.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

using testsupport::ScopedEnv;

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool wait_for_file(const std::filesystem::path& path) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (std::filesystem::exists(path) && read_file(path).ends_with("end\n")) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SiteBase, BuiltInUnlessTheEnvironmentNamesOne) {
  {
    ScopedEnv unset("VIRETA_SITE_URL", nullptr);
    EXPECT_EQ(desktop::site_base(), "https://vireta.example");
  }
  ScopedEnv set("VIRETA_SITE_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(desktop::site_base(), "http://127.0.0.1:9");
}

TEST(UiLogPath, BesideTheLibrary) {
  EXPECT_EQ(vireta_core::ui_log_path("/data/Vireta/library.sqlite"), "/data/Vireta/ui.log");
  EXPECT_EQ(vireta_core::ui_log_path("Vireta/library.sqlite"), "Vireta/ui.log");
}

TEST(OpenAddress, TheAddressIsOneArgumentAndNothingElseIsInherited) {
  testsupport::TempDir reports;
  auto report = reports / "report";
  // Each of the child's descriptors is listed by what it is open on: its number alone could be one the
  // shell opened for itself (its script, a saved output), which a pipe of ours may share by chance.
  testsupport::FakeProgram browser(
      "xdg-open",
      "{ printf '%s\\n' \"$#\" \"$1\"; for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; "
      "grep '^SigIgn' /proc/$$/status; echo end; } > \"" +
          report.string() + "\"\n");
  // Opened without close-on-exec before the launch, so the child would list this pipe if
  // open_address passed inherited descriptors on.
  int inheritable[2];
  ASSERT_EQ(pipe(inheritable), 0);
  struct stat pipe_status {};
  ASSERT_EQ(fstat(inheritable[0], &pipe_status), 0);
  // Both ends of a pipe share one inode, and readlink on either shows "pipe:[inode]", so this one
  // string catches both ends.
  const std::string our_pipe = "pipe:[" + std::to_string(pipe_status.st_ino) + "]";

  // The space, the quotes, $(...), ; and & would split the address or run a command if a shell
  // read it; a count of 1 and an exact match show it arrived as one argument.
  const std::string address = "https://site.test/a b?x=\"1\";$(touch /tmp/no)&y='2'";
  ASSERT_TRUE(desktop::open_address(address));
  ASSERT_TRUE(wait_for_file(report));
  // Closed only after the report is complete, so both ends stayed open for the whole launch.
  close(inheritable[0]);
  close(inheritable[1]);

  std::istringstream lines(read_file(report));
  std::string count, argument;
  std::getline(lines, count);
  std::getline(lines, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(argument, address);
  std::vector<std::string> rest;
  for (std::string line; std::getline(lines, line);) rest.push_back(line);
  // The list is the child's: its output, the report itself, is among its descriptors.
  EXPECT_NE(std::find(rest.begin(), rest.end(), std::filesystem::canonical(report).string()), rest.end())
      << testing::PrintToString(rest);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), our_pipe), 0);
  // SIGPIPE (bit 13, 0x1000) is at its default in the child, though ignored here.
  auto sig_ign = std::find_if(rest.begin(), rest.end(), [](const std::string& l) { return l.starts_with("SigIgn"); });
  ASSERT_NE(sig_ign, rest.end());
  // The hex digits after "SigIgn:" are the mask; none of the label's letters is a hex digit, so
  // the search lands on the mask's first digit.
  EXPECT_EQ(std::stoull(sig_ign->substr(sig_ign->find_first_of("0123456789abcdef")), nullptr, 16) & 0x1000, 0u);
}

// PATH names an empty directory, so the launcher cannot be found and the failure carries
// strerror's text for ENOENT.
TEST(OpenAddress, AProgramThatCannotStartIsAStartFailure) {
  testsupport::TempDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  auto opened = desktop::open_address("https://site.test/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().stage, desktop::Failure::Start);
  EXPECT_EQ(opened.error().text, "No such file or directory");
}

using testsupport::FileManagerStub;

// The tests that talk to FileManagerStub are skipped when this binary is absent.
bool has_dbus_daemon() { return std::filesystem::exists("/usr/bin/dbus-daemon"); }

TEST(RevealFile, AsksTheFileManagerToShowTheFile) {
  if (!has_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
  FileManagerStub stub(false);
  ASSERT_TRUE(desktop::reveal_file("/photos/race day/a\"b#1 è.jpg"));
  // The path is percent-encoded byte by byte, slashes kept: space as %20, the quote as %22, # as
  // %23 and the two UTF-8 bytes of è as %C3%A8.
  EXPECT_EQ(stub.shown(), std::vector<std::string>{"file:///photos/race%20day/a%22b%231%20%C3%A8.jpg"});
}

TEST(RevealFile, ARefusalOrNoFileManagerIsRefused) {
  if (!has_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
  {
    // Built with true, the stub answers the request with a refusal.
    FileManagerStub stub(true);
    auto shown = desktop::reveal_file("/photos/a.jpg");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().stage, desktop::Failure::Refused);
  }
  // g_test_dbus_up points DBUS_SESSION_BUS_ADDRESS at a private bus with no services, so nothing
  // answers the request; the bus is taken down before the assertions so a failing one cannot leave
  // it running.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  auto shown = desktop::reveal_file("/photos/a.jpg");
  g_test_dbus_down(bus);
  g_object_unref(bus);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().stage, desktop::Failure::Refused);
}

TEST(RevealFile, NoSessionBusIsAStartFailure) {
  // A bus address with no socket behind it cannot be connected, which counts as a start failure;
  // this needs no dbus-daemon, so it is never skipped.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vireta-test-bus");
  auto shown = desktop::reveal_file("/photos/a.jpg");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().stage, desktop::Failure::Start);
}

}  // namespace

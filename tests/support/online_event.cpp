/*
 * Supplies OnlineEventTest's helpers: photo writes and imports a JPEG whose width is its key in
 * the reading stub, answer scripts the stub for that width at the fixed height, rows reads a
 * query's first column, and confirms and status build stub answers.
 */
#include "support/online_event.h"

#include "db.h"
#include "fixtures.h"

namespace testsupport {

std::string OnlineEventTest::photo(std::uint32_t width) {
  // Photos of one width share a file name, such as w640.jpg for 640.
  auto file = dir.path() / "photos" / ("w" + std::to_string(width) + ".jpg");
  std::filesystem::create_directories(file.parent_path());
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = photo_height;
  auto written = fixtures::write_jpeg(file, spec);
  EXPECT_TRUE(written) << written.error().display();
  std::vector<std::string> paths{file.string()};
  // The progress callback ignores every step.
  auto report = lib->import_paths_with_progress(event, paths, [](std::size_t, std::size_t) {});
  EXPECT_TRUE(report) << report.error().display();
  auto id = lib->asset_id_for_path(event, file.string());
  EXPECT_TRUE(id && *id) << file;
  return id && *id ? **id : std::string();
}

void OnlineEventTest::answer(std::uint32_t width, std::vector<ReadingStub::Answer> answers) {
  // The stub keys answers by the JPEG's width and height, so this height must match the one photo
  // writes.
  stub.answer({width, photo_height}, std::move(answers));
}

std::vector<std::string> OnlineEventTest::rows(const std::string& sql, const std::string& arg) {
  std::vector<std::string> found;
  auto read = [&](const db::Row& row) { found.push_back(row.text(0)); };
  // An empty arg binds no parameter at all, so a query cannot be given an empty string.
  auto done = arg.empty() ? db::for_each_row(lib->conn(), sql, read) : db::for_each_row(lib->conn(), sql, read, arg);
  EXPECT_TRUE(done) << done.error().display();
  return found;
}

ReadingStub::Answer OnlineEventTest::confirms(const std::string& number, std::chrono::milliseconds latency) {
  return {.body = R"({"manual_review":false,"model":"stub-2","candidates":[{"number":")" + number + R"("}]})",
          .latency = latency};
}

ReadingStub::Answer OnlineEventTest::status(int code, std::string body) {
  return {.status = code, .body = std::move(body)};
}

}  // namespace testsupport

// The model download against the stub model hub: resume, verification, and every way a hub fails.

#include <gtest/gtest.h>

#include <fstream>

#include "library.h"
#include "support/scoped_env.h"
#include "support/stub_model_hub.h"
#include "support/tempdir.h"
#include "vision.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::StubModelHub;
using testsupport::TempDir;
using Answer = StubModelHub::Answer;

std::string content_of(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  // The bytes are deterministic: position i holds seed + (i * 7) % 251, so each file can be
  // rebuilt and compared, and two seeds give different files.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7) % 251);
  return bytes;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string digest_of(const std::string& bytes) {
  TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  // The expected digests come from library::file_sha256, the same hashing the download verifies
  // with.
  return *library::file_sha256(dir / "f");
}

// Two small model files served by a hub, and a models folder to download them into.
struct Download {
  TempDir dir;
  StubModelHub hub;
  std::string model = content_of(3 * 1048576 + 1234, 'a');
  std::string projector = content_of(5000, 'b');
  vision::Config config;
  std::unique_ptr<ScopedEnv> base;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;

  Download() {
    config.files = {{"Qwen3VL-2B-Instruct-Q4_K_M.gguf", model.size(), digest_of(model)},
                    {"mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf", projector.size(), digest_of(projector)}};
    config.limits.download_connect = std::chrono::seconds(5);
    config.limits.download_wait = std::chrono::seconds(1);
    // The ScopedEnv points downloads at the stub hub. It is created after hub, because it needs
    // the hub's base URL.
    base = std::make_unique<ScopedEnv>("VIRETA_MODEL_BASE_URL", (hub.base() + "/models").c_str());
    serve(Answer::whole, Answer::whole);
  }

  // When honour_range is false, the hub answers a Range request with the whole body. redirects
  // sets how many redirects come before the file.
  void serve(Answer first, Answer second, bool honour_range = true, int redirects = 0) {
    hub.put_path("/models/" + config.files[0].name, {model, first, honour_range, redirects});
    hub.put_path("/models/" + config.files[1].name, {projector, second, honour_range, redirects});
  }

  fs::path models() const { return dir / "models"; }
  fs::path path(std::size_t i) const { return models() / config.files[i].name; }
  // A .part file holds bytes received so far. A .ok file holds the digest of a verified file.
  fs::path part(std::size_t i) const { return models() / (config.files[i].name + ".part"); }
  fs::path marker(std::size_t i) const { return models() / (config.files[i].name + ".ok"); }

  void write_part(std::size_t i, const std::string& bytes) const {
    fs::create_directories(models());
    std::ofstream(part(i), std::ios::binary) << bytes;
  }

  // Each run starts with an empty list and records every (done, total) progress report.
  Status run() {
    reports.clear();
    return vision::download_model(
        models(), [this](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); }, config);
  }

  std::uint64_t total() const { return model.size() + projector.size(); }
};

void expect_verified(const Download& d) {
  EXPECT_TRUE(vision::model_ready(d.models(), d.config));
  EXPECT_EQ(slurp(d.path(0)), d.model);
  EXPECT_EQ(slurp(d.path(1)), d.projector);
  EXPECT_EQ(slurp(d.marker(0)), *d.config.files[0].sha256);
  EXPECT_EQ(slurp(d.marker(1)), *d.config.files[1].sha256);
  EXPECT_FALSE(fs::exists(d.part(0)));
  EXPECT_FALSE(fs::exists(d.part(1)));
}

TEST(ModelDownload, DefaultsAreThePublishedFilesAndTheWaits) {
  vision::Config config;
  ASSERT_EQ(config.files.size(), 2u);
  EXPECT_EQ(config.files[0].name, "Qwen3VL-2B-Instruct-Q4_K_M.gguf");
  // Together the two sizes give 1107409952 + 445053216 = 1552463168, which is model_bytes.
  EXPECT_EQ(config.files[0].size, 1107409952u);
  EXPECT_EQ(config.files[1].name, "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf");
  EXPECT_EQ(config.files[1].size, 445053216u);
  EXPECT_EQ(config.total_bytes(), vision::model_bytes);
  EXPECT_EQ(vision::model_bytes, 1552463168u);
  EXPECT_EQ(config.files[0].sha256, "089d75c52f4b7ffc56ba998ffc50aae89fcafc755f9e7208aacca281dca6c2ae");
  EXPECT_EQ(config.files[1].sha256, "f9a68fabba69c3b81e153367b2c7521030b0fa8bb0de400c9599c8e6725f9c82");
  EXPECT_EQ(config.download_base,
            "https://huggingface.co/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/52d6c8ffea26cc873ac5ad116f8631268d7eb503");
  EXPECT_EQ(config.limits.health_deadline, std::chrono::seconds(180));
  EXPECT_EQ(config.limits.health_probe, std::chrono::seconds(2));
  EXPECT_EQ(config.limits.health_pause, std::chrono::milliseconds(300));
  EXPECT_EQ(config.limits.reading, std::chrono::seconds(300));
  EXPECT_EQ(config.limits.download_connect, std::chrono::seconds(20));
  EXPECT_EQ(config.limits.download_wait, std::chrono::seconds(60));
  EXPECT_EQ(config.limits.device_listing, std::chrono::seconds(30));
}

TEST(ModelDownload, PlaceholderDigestsAreRefusedBeforeAnyRequest) {
  Download d;
  // Without a digest the download fails before it contacts the hub and leaves the model not ready.
  d.config.files[0].sha256.reset();
  auto done = d.run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(),
            "Download non riuscito (expected digest unknown). Controlla la connessione e riprova: riprende da dove si "
            "era fermato.");
  EXPECT_TRUE(d.hub.requests().empty());
  EXPECT_FALSE(vision::model_ready(d.models(), d.config));
}

TEST(ModelDownload, FreshDownloadVerifiesAndMarksBothFiles) {
  Download d;
  ASSERT_TRUE(d.run());
  expect_verified(d);
  // With no part file, no Range header is sent.
  for (const auto& request : d.hub.file_requests()) EXPECT_EQ(request.range, "");
  ASSERT_FALSE(d.reports.empty());
  EXPECT_EQ(d.reports.back(), std::pair(d.total(), d.total()));
  // Progress never goes backwards and ends at total over total.
  for (std::size_t i = 1; i < d.reports.size(); ++i) EXPECT_GE(d.reports[i].first, d.reports[i - 1].first);
  EXPECT_GE(d.reports.size(), 4u);
}

TEST(ModelDownload, ResumesAPartialFile) {
  Download d;
  d.write_part(0, d.model.substr(0, 1500000));
  ASSERT_TRUE(d.run());
  expect_verified(d);
  // A 1500000-byte part is resumed with an open-ended Range from that offset. The first report
  // already counts the part.
  EXPECT_EQ(d.hub.file_requests().at(0).range, "bytes=1500000-");
  EXPECT_GT(d.reports.front().first, 1500000u);
}

TEST(ModelDownload, StartsAgainWhenTheHubIgnoresTheRange) {
  Download d;
  d.serve(Answer::whole, Answer::whole, false);
  // The part holds wrong bytes. Because the hub sends the whole body anyway, the file is rewritten
  // from the start and still verifies.
  d.write_part(0, std::string(1000, 'z'));
  ASSERT_TRUE(d.run());
  expect_verified(d);
  EXPECT_EQ(d.hub.file_requests().at(0).range, "bytes=1000-");
}

TEST(ModelDownload, AnOversizedPartIsDropped) {
  Download d;
  // A part longer than the file is discarded, so no request carries a Range.
  d.write_part(1, std::string(d.projector.size() + 10, 'z'));
  ASSERT_TRUE(d.run());
  expect_verified(d);
  for (const auto& request : d.hub.file_requests()) EXPECT_EQ(request.range, "");
}

TEST(ModelDownload, AVerifiedFileIsNotFetchedAgainButOneWithoutMarkerIs) {
  Download d;
  ASSERT_TRUE(d.run());
  auto first_requests = d.hub.file_requests().size();
  ASSERT_TRUE(d.run());
  // With both markers present, no file is requested again. The first report is the model, counted
  // as already done.
  EXPECT_EQ(d.hub.file_requests().size(), first_requests);
  EXPECT_EQ(d.reports.front(), (std::pair<std::uint64_t, std::uint64_t>(d.model.size(), d.total())));

  // Without its marker the projector counts as not ready and is fetched once more.
  fs::remove(d.marker(1));
  EXPECT_FALSE(vision::model_ready(d.models(), d.config));
  ASSERT_TRUE(d.run());
  expect_verified(d);
  EXPECT_EQ(d.hub.file_requests().size(), first_requests + 1);
}

TEST(ModelDownload, FollowsRedirects) {
  Download d;
  d.serve(Answer::whole, Answer::whole, true, 2);
  ASSERT_TRUE(d.run());
  expect_verified(d);
}

TEST(ModelDownload, RefusalsKeepThePartAsItWas) {
  // A 404 or a 500 leaves the existing part byte for byte as it was.
  for (auto answer : {Answer::not_found, Answer::server_error}) {
    Download d;
    d.serve(answer, Answer::whole);
    d.write_part(0, d.model.substr(0, 1000));
    auto done = d.run();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().display().starts_with("Download non riuscito (")) << done.error().display();
    EXPECT_TRUE(
        done.error().display().ends_with("). Controlla la connessione e riprova: riprende da dove si era fermato."));
    EXPECT_EQ(slurp(d.part(0)), d.model.substr(0, 1000));
  }
}

TEST(ModelDownload, NoServerAtAll) {
  Download d;
  // The base URL is changed to a loopback port where the stub hub is not serving.
  ScopedEnv closed("VIRETA_MODEL_BASE_URL", "http://127.0.0.1:9");
  auto done = d.run();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().display().starts_with("Download non riuscito (")) << done.error().display();
}

TEST(ModelDownload, WrongBytesAreDiscarded) {
  // A short, wrongly hashed or overlong projector is deleted along with its part, and the model's
  // marker is kept.
  for (auto answer : {Answer::short_body, Answer::wrong_digest, Answer::too_long}) {
    Download d;
    d.serve(Answer::whole, answer);
    auto done = d.run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "Il file scaricato non è integro ed è stato scartato. Riprova il download.");
    EXPECT_FALSE(fs::exists(d.part(1)));
    EXPECT_FALSE(fs::exists(d.path(1)));
    // The first file stays verified.
    EXPECT_EQ(slurp(d.marker(0)), *d.config.files[0].sha256);
  }
}

TEST(ModelDownload, AnInterruptedBodyResumesNextTime) {
  // A cut or stalled body ends as "interrupted" and keeps what arrived as a prefix of the model.
  for (auto answer : {Answer::cut, Answer::stall}) {
    Download d;
    d.serve(answer, Answer::whole);
    auto done = d.run();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().display().starts_with("Download interrotto (")) << done.error().display();
    EXPECT_TRUE(done.error().display().ends_with("). Riprova: riprende da dove si era fermato."));
    // release frees a stalled hub so that the next run can be served.
    d.hub.release();
    auto kept = fs::file_size(d.part(0));
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(slurp(d.part(0)), d.model.substr(0, kept));

    d.serve(Answer::whole, Answer::whole);
    auto before = d.hub.file_requests().size();
    ASSERT_TRUE(d.run());
    expect_verified(d);
    // The retry asks for the rest of the file, starting at the kept size.
    EXPECT_EQ(d.hub.file_requests().at(before).range, "bytes=" + std::to_string(kept) + "-");
  }
}

}  // namespace

/*
 * Checks how a photo path's kind is read from its extension, how its pairing key is built, and how
 * library hashes a whole file with SHA-256. The kind tests pass plain path strings to
 * extension_of, is_raw and is_supported and touch no files. The PairKey fixture creates real
 * folders in a temporary directory, because logical_pair_key resolves the folder on disk and the
 * expected key is built from fs::canonical of that same folder. The hash tests write files and
 * compare file_sha256 against fixed digests or against a one-shot OpenSSL digest of the same
 * bytes.
 */
#include "pairing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "library.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// One row per path: the expected extension (nullopt when there is none) and the expected is_raw
// and is_supported answers.
struct KindCase {
  const char* path;
  std::optional<std::string> extension;
  bool raw;
  bool supported;
};

TEST(Pairing, KindsComeFromTheExtensionInAsciiLowerCase) {
  // These rows show which suffixes count. Only a dot after the final separator counts, so
  // "photos.jpg/readme" has none. A leading dot with no other dot, as in ".jpg", gives none. A
  // trailing dot gives none, and only the last suffix counts, so ".bak" wins over ".jpg".
  const KindCase cases[] = {
      {"IMG_1.JPG", "jpg", false, true},
      {"photo.JPEG", "jpeg", false, true},
      {"photo.Jpg", "jpg", false, true},
      {"photo.PnG", "png", false, true},
      {"/a/b/a.b.CR2", "cr2", true, true},
      {"._IMG_1.JPG", "jpg", false, true},
      {"photo.tif", "tif", false, false},
      {"photo.heic", "heic", false, false},
      {"photo.jpg.bak", "bak", false, false},
      {"photo", std::nullopt, false, false},
      {".hidden", std::nullopt, false, false},
      {".jpg", std::nullopt, false, false},
      {"photo.", std::nullopt, false, false},
      {"photos.jpg/readme", std::nullopt, false, false},
      {"photo.\xff\xfe", std::nullopt, false, false},
      // Only A to Z fold: a non-ASCII letter keeps its case and matches nothing.
      {"photo.\xc3\x84RW", "\xc3\x84rw", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pairing::extension_of(c.path), c.extension);
    EXPECT_EQ(pairing::is_raw(c.path), c.raw);
    EXPECT_EQ(pairing::is_supported(c.path), c.supported);
  }
}

TEST(Pairing, TheNineRawExtensionsInAnyCase) {
  // Mixed spellings show that each of the nine raw suffixes is matched regardless of ASCII case.
  for (const char* ext : {"cr2", "CR3", "Nef", "nrw", "ARW", "dng", "RAF", "orf", "Rw2"}) {
    fs::path path = std::string("IMG_0001.") + ext;
    EXPECT_TRUE(pairing::is_raw(path)) << path;
    EXPECT_TRUE(pairing::is_supported(path)) << path;
  }
}

class PairKey : public ::testing::Test {
 protected:
  // Creates every missing parent, since a key only canonicalises a folder that exists.
  fs::path make_dir(const fs::path& rel) {
    fs::create_directories(dir / rel);
    return dir / rel;
  }
  // Builds the expected folder part of a key. Canonicalising keeps the expectation right even when
  // the temporary root itself sits behind a symlink.
  std::string folder_text(const fs::path& rel) { return fs::canonical(dir / rel).native(); }

  testsupport::TempDir dir;
};

// A key is the canonical folder, "|", then the ASCII-lower-cased name without its last suffix. So
// "IMG_0001.CR2" and "img_0001.jpg" meet at "|img_0001", and "a.b.cr2" keeps "a.b".
TEST_F(PairKey, RawAndJpegOfOneFrameShareTheKey) {
  make_dir("card");
  auto raw = pairing::logical_pair_key(dir / "card" / "IMG_0001.CR2");
  auto jpeg = pairing::logical_pair_key(dir / "card" / "img_0001.jpg");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, folder_text("card") + "|img_0001");
  EXPECT_EQ(raw, jpeg);
  EXPECT_EQ(pairing::logical_pair_key(dir / "card" / "a.b.cr2"), folder_text("card") + "|a.b");
}

TEST_F(PairKey, DifferentFoldersOrNonAsciiCaseMakeDifferentShots) {
  make_dir("a");
  make_dir("b");
  EXPECT_NE(pairing::logical_pair_key(dir / "a" / "IMG_1.JPG"), pairing::logical_pair_key(dir / "b" / "IMG_1.JPG"));
  auto upper = pairing::logical_pair_key(dir / "a" / "\xc3\x84.JPG");
  auto lower = pairing::logical_pair_key(dir / "a" / "\xc3\xa4.jpg");
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(upper, lower);
  EXPECT_EQ(*upper, folder_text("a") + "|\xc3\x84");
}

TEST_F(PairKey, TheFolderIsCanonicalisedSoSpellingsAgree) {
  make_dir("real/sub");
  // The link, and the "sub/.." detour below, are two more spellings of the same folder.
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto direct = pairing::logical_pair_key(dir / "real" / "IMG.JPG");
  ASSERT_TRUE(direct);
  EXPECT_EQ(pairing::logical_pair_key(dir / "link" / "IMG.JPG"), direct);
  EXPECT_EQ(pairing::logical_pair_key(dir / "real" / "sub" / ".." / "IMG.CR2"), direct);
}

TEST_F(PairKey, ABareFileNameIsKeyedInTheCurrentFolder) {
  make_dir("cwd");
  fs::path before = fs::current_path();
  // The process-wide working folder is restored before any ASSERT, because a failing ASSERT
  // returns early and would leave later tests in the wrong folder.
  fs::current_path(dir / "cwd");
  auto bare = pairing::logical_pair_key("IMG.JPG");
  auto dotted = pairing::logical_pair_key("./IMG.CR2");
  fs::current_path(before);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, folder_text("cwd") + "|img");
  EXPECT_EQ(bare, dotted);
}

TEST_F(PairKey, AMissingFolderIsKeptAsWritten) {
  // When the folder does not exist it cannot be resolved, so its text goes into the key unchanged.
  EXPECT_EQ(pairing::logical_pair_key("/no/such/folder/IMG_1.JPG"), "/no/such/folder|img_1");
}

TEST_F(PairKey, NoKeyForUnsupportedOrNonUtf8Names) {
  make_dir("ok");
  make_dir("bad\xfe");
  EXPECT_EQ(pairing::logical_pair_key(dir / "ok" / "IMG_1.tif"), std::nullopt);
  EXPECT_EQ(pairing::logical_pair_key(dir / "ok" / "IMG_\xff.jpg"), std::nullopt);
  EXPECT_EQ(pairing::logical_pair_key(dir / "bad\xfe" / "IMG_1.jpg"), std::nullopt);
  // A folder reached through a link is judged by its real name.
  fs::create_directory_symlink(dir / "bad\xfe", dir / "nice");
  // The link's own name would be acceptable, but the key uses the folder it resolves to.
  EXPECT_EQ(pairing::logical_pair_key(dir / "nice" / "IMG_1.jpg"), std::nullopt);
}

// Reference digest computed in one call over the whole buffer, written as two lower-case hex
// digits per byte; the three-byte buffer leaves room for snprintf's terminating NUL.
std::string one_shot_sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

void write_file(const fs::path& path, const std::string& data) {
  // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
  // closed before the file is hashed.
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

TEST(FileSha256, KnownDigests) {
  testsupport::TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", c.content);
    EXPECT_EQ(library::file_sha256(dir / "f"), c.digest) << c.content.size();
  }
}

TEST(FileSha256, FilesAroundThePieceSizeHashAsAWhole) {
  testsupport::TempDir dir;
  // A fixed seed makes the random content the same on every run.
  std::mt19937 rng(7);
  constexpr std::size_t kMiB = 1 << 20;
  // The sizes sit one byte under, exactly at and one byte over 1 MiB. The last, 3 * 1048576 +
  // 12345 = 3157473 bytes, spans several whole MiB plus a partial remainder.
  for (std::size_t size : {kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 12345}) {
    std::string data(size, '\0');
    for (auto& c : data) c = char(rng());
    write_file(dir / "big", data);
    EXPECT_EQ(library::file_sha256(dir / "big"), one_shot_sha256(data)) << size;
  }
}

TEST(FileSha256, UnreadableFilesAreIoErrors) {
  testsupport::TempDir dir;
  auto missing = library::file_sha256(dir / "missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_EQ(missing.error().code(), ENOENT);

  // Hashing a directory must fail with EISDIR rather than yield a digest.
  auto folder = library::file_sha256(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), error::Kind::Io);
  EXPECT_EQ(folder.error().code(), EISDIR);

  // A FIFO under a photo's name is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  auto fifo = library::file_sha256(dir / "fifo.jpg");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code(), EINVAL);
}

}  // namespace

/*
 * Tests the path checks in files: whether a path lies inside a folder judged by its text alone,
 * whether a path is a regular file at the moment of asking, and a remove that tolerates missing or
 * non-empty targets. The lexical check resolves dot segments but never touches the disk, so links
 * are not followed. The link test shows how a caller gets a disk-true answer: it passes canonical
 * forms of both paths to the same check.
 */
#include "files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/tempdir.h"

namespace fs = std::filesystem;

// The table pins the edges: ".." is resolved before comparing, the folder itself never counts as
// inside itself, a shared name prefix such as /a/bc is outside, and relative or empty paths are
// outside.
TEST(Files, LiesInsideLexically) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/c.jpg", true},
      {"/a/b", "/a/b/c/d.jpg", true},
      {"/a/b/", "/a/b/c.jpg", true},
      {"/a/b", "/a/b/./c.jpg", true},
      {"/a/b", "/a/b/c/../d.jpg", true},
      {"/a/./b", "/a/b/c.jpg", true},
      {"/a/b", "/a/b", false},
      {"/a/b", "/a/b/", false},
      {"/a/b", "/a/b/c/..", false},
      {"/a/b", "/a/bc", false},
      {"/a/b", "/a/bc/d.jpg", false},
      {"/a/b", "/a/b/../bc/d.jpg", false},
      {"/a/b", "/a/b/../../etc/passwd", false},
      {"/a/b", "/a", false},
      {"/a/b", "/x/a/b/c.jpg", false},
      {"/a/b", "a/b/c.jpg", false},
      {"/a/b", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::lies_inside_lexically(c.folder, c.path), c.inside) << c.folder << " holds " << c.path;
  }
}

// A link inside the folder that leads out of it is inside by its name only: a caller that must
// stay in the folder compares canonical paths.
TEST(Files, LinkLeadingOutIsInsideOnlyByItsName) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "thumbs");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "secret.jpg") << "x";
  fs::create_directory_symlink(dir / "outside", dir / "thumbs" / "link");
  const fs::path through_link = dir / "thumbs" / "link" / "secret.jpg";

  EXPECT_TRUE(files::lies_inside_lexically(dir / "thumbs", through_link));
  // canonical resolves the link, so the second path lands under outside and the check fails.
  EXPECT_FALSE(files::lies_inside_lexically(fs::canonical(dir / "thumbs"), fs::canonical(through_link)));
}

TEST(Files, IsRegularFileNowAndRemoveQuietly) {
  testsupport::TempDir dir;
  std::ofstream(dir / "photo.jpg") << "x";
  fs::create_directories(dir / "folder" / "inner");
  fs::create_symlink(dir / "photo.jpg", dir / "link.jpg");

  EXPECT_TRUE(files::is_regular_file_now(dir / "photo.jpg"));
  // A link to a regular file counts, so the check follows links.
  EXPECT_TRUE(files::is_regular_file_now(dir / "link.jpg"));
  EXPECT_FALSE(files::is_regular_file_now(dir / "folder"));
  EXPECT_FALSE(files::is_regular_file_now(dir / "missing.jpg"));

  files::remove_quietly(dir / "link.jpg");
  // symlink_status inspects the link itself, so this proves the link is gone rather than its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link.jpg")));
  EXPECT_TRUE(fs::exists(dir / "photo.jpg"));
  files::remove_quietly(dir / "missing.jpg");
  files::remove_quietly(dir / "folder");  // not empty: left as it is
  EXPECT_TRUE(fs::exists(dir / "folder" / "inner"));
  files::remove_quietly(dir / "photo.jpg");
  EXPECT_FALSE(fs::exists(dir / "photo.jpg"));
}

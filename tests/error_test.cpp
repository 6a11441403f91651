/*
 * Checks the text each kind of error displays and that a refused foreign-key delete comes back as
 * a Sqlite error carrying SQLite's own message.
 */
#include "error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db.h"
#include "support/tempdir.h"

namespace {

TEST(Error, DisplayTexts) {
  EXPECT_EQ(error::Error::event_not_found().display(), "event not found");
  EXPECT_EQ(error::Error::asset_not_found().display(), "asset not found");
  // The typed text is kept as given, spaces included, which is why two spaces follow the colon.
  EXPECT_EQ(error::Error::invalid_number(" 12345 ", recognize::Discipline::Running).display(),
            "invalid manual number:  12345 ");
  EXPECT_EQ(error::Error::image("bad").display(), "image: bad");
  // A message and a cloud failure show their text alone, with no prefix.
  EXPECT_EQ(error::Error::message("Scegli o crea un evento.").display(), "Scegli o crea un evento.");
  EXPECT_EQ(error::Error::cloud_failure("limite").display(), "limite");
  EXPECT_EQ(error::Error::io_errno(ENOENT).display(), "io: No such file or directory");
}

TEST(Error, ForeignKeyRefusalKeepsTheDatabaseText) {
  testsupport::TempDir dir;
  auto conn = db::Connection::open(dir / "fk.sqlite");
  ASSERT_TRUE(conn);
  // SQLite enforces foreign keys only on a connection that turns them on, so this refusal shows
  // that Connection::open does.
  ASSERT_TRUE(conn->exec("CREATE TABLE p(id TEXT PRIMARY KEY); CREATE TABLE c(p TEXT REFERENCES p(id));"
                         "INSERT INTO p VALUES('a'); INSERT INTO c VALUES('a');"));
  auto deleted = conn->execute("DELETE FROM p WHERE id = ?", "a");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), error::Kind::Sqlite);
  EXPECT_EQ(deleted.error().display(), "sqlite: FOREIGN KEY constraint failed");
}

}  // namespace

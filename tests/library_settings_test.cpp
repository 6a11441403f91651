/*
 * These tests check the library's settings store. save_settings takes a JSON object form and
 * checks all of it before writing anything: it trims and shortens values, stores non-string values
 * as empty, cleans the folder prefix and rejects unknown keys or presets. A form that is refused,
 * or a database failure partway through, leaves every stored value as it was. setting reads one
 * key, settings lists what the form has saved, and studio_card gives a fixed set of keys with a
 * boolean watermark. rider_lock is written only through set_rider_lock and is never listed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "library.h"
#include "studio.h"
#include "support/tempdir.h"

namespace {

using nlohmann::json;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = library::Library::open(dir_ / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
  }

  library::Library& lib() { return *lib_; }

  // Returns nullopt both when the key is not set and when the read fails; a failure is also
  // recorded.
  std::optional<std::string> setting(const std::string& key) {
    auto value = lib().setting(key);
    EXPECT_TRUE(value) << value.error().display();
    return value ? *value : std::nullopt;
  }

  json all() {
    auto settings = lib().settings();
    EXPECT_TRUE(settings) << settings.error().display();
    return settings ? *settings : json();
  }

  json card() {
    auto studio = lib().studio_card();
    EXPECT_TRUE(studio) << studio.error().display();
    return studio ? *studio : json();
  }

  void save(const json& form) {
    auto saved = lib().save_settings(form);
    ASSERT_TRUE(saved) << saved.error().display();
  }

  // Returns "(accepted)" when the form is saved, so an unexpected save shows up as a mismatch
  // against the expected message.
  std::string refusal(const json& form) {
    auto saved = lib().save_settings(form);
    if (saved) return "(accepted)";
    EXPECT_EQ(saved.error().kind(), error::Kind::Message);
    return saved.error().text();
  }

  testsupport::TempDir dir_;
  std::optional<library::Library> lib_;
};

// Leading and trailing spaces and tabs are trimmed. A blank value reads back as not set through
// setting, yet settings still lists the key with "".
TEST_F(Settings, ValuesAreStoredTrimmedAndBlankMeansNotSet) {
  save({{"studio_name", "  Foto Rossi \t"}});
  EXPECT_EQ(setting("studio_name"), "Foto Rossi");
  EXPECT_EQ(card()["studio_name"], "Foto Rossi");

  save({{"studio_name", "   "}});
  EXPECT_EQ(setting("studio_name"), std::nullopt);
  EXPECT_EQ(all(), json({{"studio_name", ""}}));
  EXPECT_EQ(card()["studio_name"], "");
  EXPECT_EQ(setting("email"), std::nullopt);
}

// The 301 'a' characters are cut to 300. The 301 "è" characters (two bytes each), after their
// leading spaces are trimmed, are cut to 300 characters, which is 600 bytes with no character
// split in half.
TEST_F(Settings, ValuesAreCutToThreeHundredCharactersNotBytes) {
  std::string accented;
  for (int i = 0; i < 301; ++i) accented += "è";
  save({{"email", std::string(301, 'a')}, {"rider_message", "  " + accented}});
  EXPECT_EQ(setting("email"), std::string(300, 'a'));
  std::string message = setting("rider_message").value_or("");
  EXPECT_EQ(message.size(), 600u);  // 300 two-byte characters, none split
  EXPECT_EQ(message.substr(598), "è");
}

// The boolean true is not the text "1", so the watermark is stored empty and the card shows false.
TEST_F(Settings, ValuesThatAreNotStringsAreStoredEmpty) {
  save({{"phone", 3351234567}, {"website", nullptr}, {"watermark", true}, {"email", json::array({"a"})}});
  EXPECT_EQ(all(), json({{"email", ""}, {"phone", ""}, {"watermark", ""}, {"website", ""}}));
  EXPECT_EQ(setting("phone"), std::nullopt);
  EXPECT_EQ(card()["watermark"], false);
}

// ".:." becomes "" and "a.\x1f.b\x7f" becomes "ab": the control and path characters are dropped
// first, and the ".." they leave behind is then dropped too. Spaces and single dots inside the
// prefix survive, as in "Gara 1.2".
TEST_F(Settings, FolderPrefixLosesPathAndControlCharactersAndDoubleDots) {
  struct Case {
    std::string typed, stored;
  };
  for (const auto& c : {Case{"A/B:..C", "ABC"}, Case{".../x", ".x"}, Case{"....", ""}, Case{".:.", ""},
                        Case{"a\\b*c?d\"e<f>g|h", "abcdefgh"}, Case{"  Rider_ ", "Rider_"},
                        Case{"Gara 1.2", "Gara 1.2"}, Case{"  ..  ", ""}, Case{std::string("x\x01y\0", 4), "xy"},
                        Case{"a.\x1f.b\x7f", "ab"}, Case{std::string("\0 Gara\n", 7), "Gara"}}) {
    // Each case saves over the previous value, so the value read back comes from this case alone.
    save({{"folder_prefix", c.typed}});
    EXPECT_EQ(all()["folder_prefix"], c.stored) << c.typed;
  }
}

// Names must match exactly, including case, and surrounding spaces are trimmed before the check.
TEST_F(Settings, DefaultPresetMustNameALookExactly) {
  save({{"default_preset", "warm"}});
  EXPECT_EQ(setting("default_preset"), "warm");
  save({{"default_preset", " bw "}});  // trimmed before the check
  EXPECT_EQ(setting("default_preset"), "bw");

  // The email in the same refused form is not stored either, as the check below shows.
  EXPECT_EQ(refusal({{"default_preset", "Warm"}, {"email", "a@b.it"}}), "Effetto sconosciuto: Warm");
  EXPECT_EQ(refusal({{"default_preset", "vintage"}}), "Effetto sconosciuto: vintage");
  EXPECT_EQ(setting("default_preset"), "bw");
  EXPECT_EQ(setting("email"), std::nullopt);

  // An empty preset clears the setting instead of being refused.
  save({{"default_preset", ""}});
  EXPECT_EQ(setting("default_preset"), std::nullopt);
}

TEST_F(Settings, UnknownKeyRefusesTheWholeForm) {
  // The earlier "phone" value must survive both refusals.
  save({{"phone", "111"}});
  // "email" and "phone" sort before the unknown key, so they would be written first.
  EXPECT_EQ(refusal({{"email", "a@b.it"}, {"phone", "222"}, {"rider_lock", "x"}}),
            "Impostazione sconosciuta: rider_lock");
  EXPECT_EQ(refusal({{"email", "a@b.it"}, {"zzz", "1"}}), "Impostazione sconosciuta: zzz");
  EXPECT_EQ(all(), json({{"phone", "111"}}));
  EXPECT_EQ(setting("rider_lock"), std::nullopt);
}

// An array, a string, null and a number are all refused with one message, and nothing is stored.
TEST_F(Settings, FormThatIsNotAnObjectIsRefused) {
  for (const auto& form : {json::array({{{"email", "a"}}}), json("email"), json(nullptr), json(1)}) {
    EXPECT_EQ(refusal(form), "Impostazioni non valide.") << form.dump();
  }
  EXPECT_EQ(all(), json::object());
}

// A save touches only the keys its form names, and an empty object changes nothing.
TEST_F(Settings, UnnamedKeysKeepTheirValuesAndAnEmptyFormStoresNothing) {
  save({{"email", "a@b.it"}, {"phone", "111"}});
  save({{"phone", "222"}});
  save(json::object());
  EXPECT_EQ(all(), json({{"email", "a@b.it"}, {"phone", "222"}}));
}

TEST_F(Settings, DatabaseFailureMidFormStoresNothing) {
  save({{"email", "old@b.it"}});
  // The trigger aborts the insert of phone after email has already been written. The old email
  // survives, so the whole form is written as one transaction.
  ASSERT_TRUE(
      lib().conn().exec("CREATE TRIGGER refuse_phone BEFORE INSERT ON settings WHEN NEW.key = 'phone' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto saved = lib().save_settings({{"email", "new@b.it"}, {"phone", "222"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), error::Kind::Sqlite);
  EXPECT_EQ(all(), json({{"email", "old@b.it"}}));
}

// With nothing stored, the card still has all seven keys, text fields hold "", and the watermark
// is false.
TEST_F(Settings, StudioCardHasEveryKeyAndAStrictWatermark) {
  EXPECT_EQ(card().dump(),
            R"({"email":"","phone":"","photographer_name":"","rider_message":"","studio_name":"","watermark":false,)"
            R"("website":""})");
  save({{"studio_name", "Foto Rossi"},
        {"photographer_name", "Anna"},
        {"email", "a@b.it"},
        {"phone", "+39 1"},
        {"website", "https://rossi.example"},
        {"rider_message", "Ciao"},
        {"watermark", "1"},
        {"folder_prefix", "Gara_"}});
  EXPECT_EQ(card(), json({{"email", "a@b.it"},
                          {"phone", "+39 1"},
                          {"photographer_name", "Anna"},
                          {"rider_message", "Ciao"},
                          {"studio_name", "Foto Rossi"},
                          {"watermark", true},
                          {"website", "https://rossi.example"}}));

  // Stored straight, since saving would trim " 1".
  for (const char* stored : {"true", " 1", "2", "", "11"}) {
    // Written with a bound parameter, which bypasses the trimming in save_settings. Only the exact
    // text "1", as saved above, counts as true.
    ASSERT_TRUE(lib().conn().execute("UPDATE settings SET value = ?1 WHERE key = 'watermark'", stored));
    EXPECT_EQ(card()["watermark"], false) << '"' << stored << '"';
  }
}

// The lock record is stored exactly as given, with its surrounding spaces and with far more than
// 300 characters. It never appears in settings(), and it is not affected by a later save_settings.
TEST_F(Settings, RiderLockIsStoredAsGivenAndNeverListed) {
  std::string record = " ev:salt:" + std::string(400, 'h') + " ";
  ASSERT_TRUE(lib().set_rider_lock(record));
  EXPECT_EQ(setting("rider_lock"), record);
  save({{"email", "a@b.it"}});
  EXPECT_EQ(all(), json({{"email", "a@b.it"}}));
  EXPECT_EQ(card()["email"], "a@b.it");

  ASSERT_TRUE(lib().set_rider_lock("ev2:salt:hash"));
  EXPECT_EQ(setting("rider_lock"), "ev2:salt:hash");
  ASSERT_TRUE(lib().set_rider_lock(std::nullopt));
  EXPECT_EQ(setting("rider_lock"), std::nullopt);
  // The count shows that clearing the lock deletes its row instead of leaving it empty.
  auto rows = lib().conn().prepare("SELECT COUNT(*) FROM settings WHERE key = 'rider_lock'");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->next().value_or(false));
  EXPECT_EQ(rows->row().i64(0), 0);
  // Clearing a lock that is already gone also succeeds.
  ASSERT_TRUE(lib().set_rider_lock(std::nullopt));  // deleting nothing is fine
}

}  // namespace

// The event listings: GET "/api/assets" with its reading statuses, counters, groups, riders and
// covers; the people list; the event list's counters against their per-photo definition.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "faces.h"
#include "library.h"
#include "serve/routes.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/event_library.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

using testsupport::body_json;
using testsupport::error_of;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::insert_asset;
using testsupport::insert_file;
using testsupport::insert_keyed_number;
using testsupport::insert_number;
using testsupport::insert_reading;
using testsupport::insert_thumb;

// Runs one statement with its arguments bound in order to ?1, ?2 and so on; a failure fails the
// test with the statement and the error.
template <class... Args>
void sql(library::Library& lib, const char* text, const Args&... args) {
  auto done = lib.conn().execute(text, args...);
  ASSERT_TRUE(done) << text << ": " << done.error().display();
}

// Every face gets the same score and a one-byte embedding; only the box varies, and it decides
// which face is shown for a person.
void add_face(library::Library& lib, const std::string& face, const std::string& photo, const std::string& person,
              const std::string& box = "[0,0,10,10]") {
  sql(lib,
      "INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding) VALUES (?1, ?2, ?3, ?4, 0.9, x'00')",
      face, photo, person, box);
}

// Name and key left out become NULL; rejected is the person's text of comma-separated keys, empty
// by default.
void add_person(library::Library& lib, const std::string& event, const std::string& person,
                std::optional<std::string> name = std::nullopt, std::optional<std::string> key = std::nullopt,
                const std::string& rejected = "") {
  sql(lib,
      "INSERT INTO people (id, event_id, name, grouping_key, rejected_keys, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "'2024-05-18T10:00:00Z')",
      person, event, name, key, rejected);
}

// One photo for each row of the status table, plus a hidden one, in this display order.
struct StatusCase {
  const char* id;
  const char* status;
};
// The first listing test reads the assets by position, so this order must match the order
// assets_payload lists them in.
const StatusCase status_cases[] = {
    {"a01", "CONFIRMED"},        // locked by hand with a number, and a stale candidate
    {"a02", "UNKNOWN"},          // locked by hand without numbers
    {"a03", "REVIEW_REQUIRED"},  // a candidate beside a confirmed number
    {"a04", "CONFIRMED"},        // a confirmed number
    {"a05", "UNANALYZED"},       // never read
    {"a06", "ERROR"},            // its latest reading failed
    {"a07", "REVIEW_REQUIRED"},  // its latest reading asked for a review and left no number
    {"a08", "UNKNOWN"},          // its latest reading found nothing, an earlier one had
    {"a09", "CONFIRMED"},        // hidden
};

// Every test starts from nine photos in one event covering each status rule, with files,
// thumbnails, riders, two people and two pending online re-checks set up around them.
class Listing : public testsupport::EventLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EventLibraryTest::SetUp());
    for (const auto& c : status_cases) insert_asset(*lib, event, c.id);

    // Locking by hand outweighs candidates: a01 stays CONFIRMED with 99 as a candidate, and a02
    // stays UNKNOWN with 98.
    sql(*lib, "UPDATE assets SET manual_lock = 1 WHERE id IN ('a01', 'a02')");
    insert_number(*lib, event, "a01", "12", "confirmed");
    insert_keyed_number(*lib, event, "a01", "99", "99", "review");
    insert_keyed_number(*lib, event, "a02", "98", "98", "review");
    insert_number(*lib, event, "a03", "12", "confirmed");
    insert_number(*lib, event, "a03", "33", "review");
    insert_number(*lib, event, "a04", "12", "confirmed");
    insert_reading(*lib, "a04", "CONFIRMED", "basic");
    // Readings are inserted oldest first, so for a08 the cloud UNKNOWN is the latest one.
    insert_reading(*lib, "a06", "PROCESSING_ERROR", "basic");
    insert_reading(*lib, "a07", "REVIEW_REQUIRED", "vision");
    insert_reading(*lib, "a08", "CONFIRMED", "basic");
    insert_reading(*lib, "a08", "UNKNOWN", "cloud");
    sql(*lib, "UPDATE assets SET hidden = 1 WHERE id = 'a09'");
    // a09's 7 is its only number, so 7 appears only on a hidden photo.
    insert_number(*lib, event, "a09", "7", "confirmed");

    // What the photo objects show beyond the status.
    sql(*lib,
        "UPDATE assets SET display_name = 'Curva 1', edit_preset = 'vivid', scene = 'pack', quality_json = "
        "'{\"sharpness\":0.5}' WHERE id = 'a04'");
    // Quality text that is not JSON comes out as null in the photo object, not as an error.
    sql(*lib, "UPDATE assets SET quality_json = 'not json' WHERE id = 'a05'");
    insert_file(*lib, "a04", "/photos/IMG_4.jpg");
    insert_file(*lib, "a04", "/photos/IMG_4.CR3");
    insert_file(*lib, "a04", "/photos/IMG_4.tif");
    // Even with this malformed extension, a04's three files still yield CR3, JPG and TIF as its
    // formats.
    sql(*lib, "UPDATE files SET extension = '..tif' WHERE path = '/photos/IMG_4.tif'");
    // Only a04 and a03 get thumbnails, so only they get thumb addresses and can cover a group.
    insert_thumb(*lib, "a04", (lib->thumbs_dir() / "a04.jpg").string());
    // Files decide what the number search finds: a01, a03 and a09 get one here, and a04 already
    // has three.
    for (const char* id : {"a01", "a03", "a09"}) insert_file(*lib, id, std::string("/photos/") + id + ".jpg");
    insert_thumb(*lib, "a03", (lib->thumbs_dir() / "a03.jpg").string());

    // Riders: 12 with an empty name and an empty team, 7 fully named.
    sql(*lib, "INSERT INTO riders (event_id, grouping_key, name, team, class) VALUES (?1, '12', '', '', NULL)", event);
    sql(*lib, "INSERT INTO riders (event_id, grouping_key, name, team, class) VALUES (?1, '7', 'Rossi', 'Blu', 'MX1')",
        event);
    // Two people on a04, one of them also on the hidden a09.
    add_person(*lib, event, "p1", "Anna");
    add_person(*lib, event, "p2");
    add_face(*lib, "f1", "a04", "p1");
    add_face(*lib, "f2", "a04", "p2");
    add_face(*lib, "f3", "a09", "p1");
    // a06 waits for the online re-check; a02 too, but it is locked by hand.
    for (const char* id : {"a06", "a02"}) {
      // Only a06 is counted as cloud_pending, because a02 is locked by hand.
      sql(*lib,
          "INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) VALUES (?1, ?2, "
          "'pending_authorization', '2024-05-18T10:00:00Z', '2024-05-18T10:00:00Z')",
          std::string("t-") + id, id);
    }
  }

  // An error fails the check and returns null JSON, so the caller's comparisons fail rather than
  // throw.
  json payload(const std::string& number = "") {
    auto text = serve::assets_payload(*lib, event, number);
    EXPECT_TRUE(text) << text.error().display();
    return text ? json::parse(*text) : json();
  }

  // The photo object with that id, or nullptr when the listing lacks it.
  static const json* photo(const json& listing, const std::string& id) {
    for (const auto& p : listing["assets"]) {
      if (p["id"] == id) return &p;
    }
    return nullptr;
  }
};

TEST_F(Listing, EachPhotoHasTheStatusOfTheFirstMatchingRow) {
  auto listing = payload();
  // All nine are listed, the hidden one too.
  ASSERT_EQ(listing["assets"].size(), std::size(status_cases));
  std::size_t at = 0;
  for (const auto& c : status_cases) {
    const auto& p = listing["assets"][at++];
    EXPECT_EQ(p["id"], c.id);
    EXPECT_EQ(p["status"], c.status) << c.id;
  }
  // confirmed counts a01, a04 and a09, review a03 and a07, unknown a02 and a08; a05 (never read)
  // and a06 (error) fall in none of these, and cloud_pending leaves out the locked a02.
  EXPECT_EQ(listing["stats"], (json{{"cloud_pending", 1},
                                    {"confirmed", 3},
                                    {"hidden", 1},
                                    {"locked", 2},
                                    {"review", 2},
                                    {"total", 9},
                                    {"unknown", 2}}));
}

TEST_F(Listing, APhotoObjectCarriesItsFilesLookPeopleAndQuality) {
  auto listing = payload();
  const auto* full = photo(listing, "a04");
  ASSERT_NE(full, nullptr);
  // engine is that of the latest reading, look is the edit preset, and the thumb address carries
  // the look as its query.
  EXPECT_EQ(*full, (json{{"display_name", "Curva 1"},
                         {"engine", "basic"},
                         {"filename", "IMG_4.CR3"},
                         {"formats", {"CR3", "JPG", "TIF"}},
                         {"hidden", false},
                         {"id", "a04"},
                         {"look", "vivid"},
                         {"manual_lock", false},
                         {"numbers", {"12"}},
                         {"people", {"p1", "p2"}},
                         {"quality", {{"sharpness", 0.5}}},
                         {"review_numbers", json::array()},
                         {"scene", "pack"},
                         {"status", "CONFIRMED"},
                         {"thumb", "/thumbs/a04?look=vivid"}}));
  // Keys come out sorted in the text itself.
  auto text = serve::assets_payload(*lib, event, "");
  ASSERT_TRUE(text);
  // An earlier key comes before a later one both at the top level and inside a photo object.
  EXPECT_LT(text->find("\"assets\""), text->find("\"groups\""));
  EXPECT_LT(text->find("\"display_name\""), text->find("\"engine\""));

  const auto* bare = photo(listing, "a05");
  ASSERT_NE(bare, nullptr);
  // A photo with nothing set gets empty strings and arrays for its files and people, and null for
  // the rest.
  EXPECT_EQ((*bare)["filename"], "");
  EXPECT_EQ((*bare)["formats"], json::array());
  EXPECT_EQ((*bare)["thumb"], nullptr);
  EXPECT_EQ((*bare)["quality"], nullptr);  // stored, but not JSON
  EXPECT_EQ((*bare)["people"], json::array());
  EXPECT_EQ((*bare)["engine"], nullptr);
  EXPECT_EQ((*bare)["look"], nullptr);
  EXPECT_EQ((*bare)["display_name"], nullptr);

  const auto* no_look = photo(listing, "a03");
  ASSERT_NE(no_look, nullptr);
  // Without a look the thumb address still ends in "look=", with an empty value.
  EXPECT_EQ((*no_look)["thumb"], "/thumbs/a03?look=");
  EXPECT_EQ((*no_look)["review_numbers"], json{"33"});

  const auto* hidden = photo(listing, "a09");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ((*hidden)["hidden"], true);
  // A hidden photo still lists its people in its own object.
  EXPECT_EQ((*hidden)["people"], json{"p1"});
}

TEST_F(Listing, GroupsCarryTheirRidersAndCovers) {
  auto listing = payload();
  // 7 is only on the hidden photo, so it has no group; 12 is on three visible photos.
  EXPECT_EQ(listing["groups"], (json::array({{{"class", nullptr},
                                              {"cover", "a04"},
                                              {"display_number", "12"},
                                              {"grouping_key", "12"},
                                              {"name", nullptr},
                                              {"photos", 3},
                                              {"team", ""}}})));
  // Unhiding a09 gives 7 a group of its own, listed first.
  sql(*lib, "UPDATE assets SET hidden = 0 WHERE id = 'a09'");
  auto groups = serve::groups_json(*lib, event);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0]["display_number"], "7");
  EXPECT_EQ((*groups)[0]["name"], "Rossi");
  EXPECT_EQ((*groups)[0]["team"], "Blu");
  EXPECT_EQ((*groups)[0]["class"], "MX1");
  EXPECT_EQ((*groups)[0]["cover"], nullptr);  // its photo has no thumbnail
}

TEST_F(Listing, ANumberFilterShortensTheListButNotTheEventsCounters) {
  auto all = payload();
  auto twelve = payload("12");
  std::vector<std::string> ids;
  for (const auto& p : twelve["assets"]) ids.push_back(p["id"]);
  // Only photos with files are found by number; a04 and a03 carry 12 visibly, and a01 by hand.
  EXPECT_EQ(ids, (std::vector<std::string>{"a01", "a03", "a04"}));
  // The filtered stats equal the full ones except hidden, which drops to 0.
  auto expected = all["stats"];
  expected["hidden"] = 0;
  EXPECT_EQ(twelve["stats"], expected);
  // Groups stay those of the whole event, not only of the filtered photos.
  EXPECT_EQ(twelve["groups"], all["groups"]);
  // 7 is only on a hidden photo, which the search never finds.
  EXPECT_EQ(payload("7")["assets"], json::array());
}

TEST_F(Listing, AnEventWithoutPhotosAndAnUnknownEvent) {
  auto empty = lib->create_event("Vuota", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(empty);
  auto text = serve::assets_payload(*lib, *empty, "");
  ASSERT_TRUE(text);
  // An empty event still gets every key with zero counters, in the same sorted text.
  EXPECT_EQ(*text,
            R"({"assets":[],"groups":[],"stats":{"cloud_pending":0,"confirmed":0,"hidden":0,"locked":0,"review":0,)"
            R"("total":0,"unknown":0}})");
  auto unknown = serve::assets_payload(*lib, "no-such-event", "");
  ASSERT_FALSE(unknown);
  // An unknown event id is refused with the event-not-found sentence rather than given an empty
  // listing.
  EXPECT_EQ(serve::user_message(unknown.error()), "Evento non trovato.");
}

TEST_F(Listing, ReviewItemsAndPeopleAreWrittenWithTheirKeys) {
  // a01 heads the review queue with its candidate 99 even though it is locked by hand.
  auto queue = lib->review_queue(event);
  ASSERT_TRUE(queue);
  ASSERT_FALSE(queue->empty());
  // A review item carries the candidates, the confirmed numbers, the file name and a thumb address
  // with an empty look.
  EXPECT_EQ(serve::review_item_json(queue->front()), (json{{"candidates", {"99"}},
                                                           {"filename", "a01.jpg"},
                                                           {"id", "a01"},
                                                           {"numbers", {"12"}},
                                                           {"thumb", "/thumbs/a01?look="}}));
  auto people = faces::people(*lib, event);
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 2u);
  // The face address uses the face id, and photos is 1 because p1's other photo, a09, is hidden.
  EXPECT_EQ(serve::person_json(people->front()), (json{{"face", "/faces/f1"},
                                                       {"grouping_key", nullptr},
                                                       {"id", "p1"},
                                                       {"name", "Anna"},
                                                       {"photos", 1},
                                                       {"suggestion", nullptr}}));
}

// ---- the people of an event

class People : public Listing {};

TEST_F(People, ListedByPhotosThenIdWithTheLargestFaceAndWithoutHiddenPhotos) {
  // p0 gets two faces on a03, of which f5 has the larger box, and one with an unreadable box on
  // a04.
  add_person(*lib, event, "p0", std::nullopt, "12");
  add_face(*lib, "f4", "a03", "p0", "[0,0,5,5]");
  add_face(*lib, "f5", "a03", "p0", "[1,1,8,8]");
  add_face(*lib, "f6", "a04", "p0", "broken");
  auto people = faces::people(*lib, event);
  ASSERT_TRUE(people);
  std::vector<std::string> order;
  for (const auto& p : *people) order.push_back(p.id + ":" + std::to_string(p.photos.size()) + ":" + p.face);
  // p0 is on two photos (two faces on a03 count once); p1's face on the hidden a09 does not count.
  EXPECT_EQ(order, (std::vector<std::string>{"p0:2:f5", "p1:1:f1", "p2:1:f2"}));

  // Hiding a04 leaves p1 and p2 only on hidden photos, so both drop out.
  sql(*lib, "UPDATE assets SET hidden = 1 WHERE id = 'a04'");
  people = faces::people(*lib, event);
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 1u);
  EXPECT_EQ(people->front().id, "p0");
  // people_by_asset keeps hidden photos.
  auto by_photo = faces::people_by_asset(*lib, event);
  ASSERT_TRUE(by_photo);
  // The photos with faces are a03, a04 and a09, and all three are kept although two are now
  // hidden.
  EXPECT_EQ(by_photo->size(), 3u);
  EXPECT_EQ(by_photo->at("a03"), std::vector<std::string>{"p0"});
}

// Person P on three photos carrying 7; more photos carrying 7 each show a person of their own.
struct SuggestionCase {
  const char* what;
  int other_photos_with_7;           // photos with one other person each that carry 7
  int q_on_ps_7_photos;              // of P's three 7-photos, how many also show q
  const char* rejected;              // P's rejected_keys
  std::optional<std::string> p_key;  // P's linked number
  std::optional<std::string> expected;
};

TEST_F(People, SuggestionsFollowTheirConditions) {
  // The cases put the limit between three of six photos with 7 and a person (suggested) and three
  // of seven (not); Q on all three of P's photos blocks it, as do 7 among P's rejected keys and a
  // key already linked, while "17" among them does not block 7.
  const SuggestionCase cases[] = {
      {"3 of 6 photos with people", 3, 0, "", std::nullopt, "7"},
      {"3 of 7 photos with people", 4, 0, "", std::nullopt, std::nullopt},
      {"another person on as many", 0, 3, "", std::nullopt, std::nullopt},
      {"rejected", 0, 0, "12,7,", std::nullopt, std::nullopt},
      {"17 rejected is not 7", 0, 0, "17,", std::nullopt, "7"},
      {"already linked", 0, 0, "", "5", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets its own library, so the people and photos of one case never meet another's.
    testsupport::TempDir fresh;
    auto opened = library::Library::open(fresh / "library.sqlite");
    ASSERT_TRUE(opened);
    auto& l = *opened;
    auto ev = l.create_event("S", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(ev);
    add_person(l, *ev, "P", std::nullopt, c.p_key, c.rejected);
    add_person(l, *ev, "Q");
    for (int i = 0; i < 3; ++i) {
      auto id = "b" + std::to_string(i);
      insert_asset(l, *ev, id);
      insert_number(l, *ev, id, "7", "confirmed");
      add_face(l, "fp" + std::to_string(i), id, "P");
      // Q is added on the first q_on_ps_7_photos of P's three photos.
      if (i < c.q_on_ps_7_photos) add_face(l, "fq" + std::to_string(i), id, "Q");
    }
    for (int i = 0; i < c.other_photos_with_7; ++i) {
      auto id = "c" + std::to_string(i);
      insert_asset(l, *ev, id);
      insert_number(l, *ev, id, "7", "confirmed");
      add_person(l, *ev, "O" + std::to_string(i));
      // Each other photo with 7 shows one separate person of its own.
      add_face(l, "fo" + std::to_string(i), id, "O" + std::to_string(i));
    }
    auto people = faces::people(l, *ev);
    ASSERT_TRUE(people) << c.what;
    auto p = std::find_if(people->begin(), people->end(), [](const faces::Person& x) { return x.id == "P"; });
    ASSERT_NE(p, people->end()) << c.what;
    // suggestion is the number offered for P, or nullopt when none is.
    EXPECT_EQ(p->suggestion, c.expected) << c.what;
  }
}

TEST_F(People, NumbersOfFacesAndBurstsAndReviewsAreNeverSuggested) {
  // 40 is confirmed on two photos from each origin, face and routine, all showing p2.
  for (const char* origin : {"face", "routine"}) {
    for (int i = 0; i < 2; ++i) {
      auto id = std::string("d") + origin[0] + std::to_string(i);
      insert_asset(*lib, event, id);
      insert_keyed_number(*lib, event, id, "40", "40", "confirmed", origin);
      add_face(*lib, "g" + id, id, "p2");
    }
  }
  for (int i = 0; i < 2; ++i) {
    auto id = "e" + std::to_string(i);
    insert_asset(*lib, event, id);
    // 41 is only a candidate, on two more photos with p2.
    insert_keyed_number(*lib, event, id, "41", "41", "review");
    add_face(*lib, "g" + id, id, "p2");
  }
  auto people = faces::people(*lib, event);
  ASSERT_TRUE(people);
  // No number is suggested for anyone, including the fixture's own 12.
  for (const auto& p : *people) EXPECT_EQ(p.suggestion, std::nullopt) << p.id;
}

// ---- over HTTP

class ListingRoutes : public Listing {
 protected:
  // The dev server program is started on the directory only after the fixture's rows are in place.
  void SetUp() override {
    Listing::SetUp();
    auto started = testsupport::DevServer::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->client());
  }
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;
};

TEST_F(ListingRoutes, AssetsPeopleAndEvents) {
  // "%32" is the percent-encoded "2", so the filter is 12 and finds the same three photos as the
  // direct call.
  auto assets = api->get("/api/assets?event=" + event + "&number=1%32");
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->status, 200);
  EXPECT_EQ(assets->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(body_json(assets)["assets"].size(), 3u);
  // A missing or empty event parameter is refused like an unknown id, on both routes.
  EXPECT_EQ(error_of(api->get("/api/assets")), "Evento non trovato.");
  EXPECT_EQ(error_of(api->get("/api/assets?event=")), "Evento non trovato.");
  EXPECT_EQ(error_of(api->get("/api/people?event=nope")), "Evento non trovato.");
  EXPECT_EQ(error_of(api->get("/api/people")), "Evento non trovato.");

  auto people = api->get("/api/people?event=" + event);
  ASSERT_TRUE(people);
  EXPECT_EQ(people->status, 200);
  auto listed = body_json(people);
  ASSERT_EQ(listed["people"].size(), 2u);
  // p1 and p2 tie on one visible photo each, so the id puts p1 first.
  EXPECT_EQ(listed["people"][0]["id"], "p1");
  EXPECT_EQ(listed["pending"], 8);  // every visible photo; none was scanned
}

// The event list's counters, recomputed photo by photo with the store's per-photo reads.
TEST_F(ListingRoutes, EventCountersMatchTheirPerPhotoDefinition) {
  // A second event: b1 never read, b2 waiting for review, b3 whose newest reading is UNKNOWN, and
  // b4 with only a rejected number.
  auto other = lib->create_event("Seconda", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(other);
  for (const char* id : {"b1", "b2", "b3", "b4"}) insert_asset(*lib, *other, id);
  insert_reading(*lib, "b2", "REVIEW_REQUIRED", "basic");
  insert_reading(*lib, "b3", "REVIEW_REQUIRED", "basic");
  insert_reading(*lib, "b3", "UNKNOWN", "basic");  // the newest reading decides
  insert_number(*lib, *other, "b4", "5", "rejected");

  auto events = body_json(api->get("/api/events"))["events"];
  ASSERT_EQ(events.size(), 2u);
  std::map<std::string, std::pair<int, int>> expected;
  for (const auto& id : {event, *other}) {
    auto photos = lib->assets(id);
    ASSERT_TRUE(photos);
    int unread = 0, review = 0;
    for (const auto& p : *photos) {
      // The recount skips hidden and locked photos; any candidate makes a photo a review one, and
      // a photo without confirmed numbers is unread with no reading, or review when its latest
      // reading asked for one.
      if (p.hidden || p.manual_lock) continue;
      auto confirmed = lib->confirmed_numbers(p.id);
      auto candidates = lib->review_numbers(p.id);
      auto latest = lib->latest_recognition(p.id);
      ASSERT_TRUE(confirmed && candidates && latest);
      if (!candidates->empty()) {
        ++review;
      } else if (confirmed->empty()) {
        if (!*latest) {
          ++unread;
        } else if ((*latest)->first == "REVIEW_REQUIRED") {
          ++review;
        }
      }
    }
    expected[id] = {unread, review};
  }
  // First event: unread a05, review a03 and a07; second event: unread b1 and b4, review b2.
  EXPECT_EQ(expected[event], std::make_pair(1, 2));
  EXPECT_EQ(expected[*other], std::make_pair(2, 1));
  for (const auto& listed : events) {
    // Each listed event's counters must match the recount kept under its own id.
    auto counted = std::make_pair(listed["unread_photos"].get<int>(), listed["review_photos"].get<int>());
    EXPECT_EQ(counted, expected[listed["id"].get<std::string>()]) << listed["name"];
  }
}

}  // namespace

// The riders' routes over real HTTP: the entry-list import and a name typed on a rider's group,
// seen afterwards in the groups of the event listing.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

using json = nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;

// Each test starts from a fresh library with one event and two photos. Their confirmed numbers 46
// and 7 use the same text as their grouping keys, so the tests address the groups by "46" and "7".
class RiderRoutes : public testing::Test {
 protected:
  void SetUp() override {
    {
      // The library object lives only inside this block, so it is gone before the devserver starts
      // on the same folder.
      auto lib = library::Library::open(dir / "library.sqlite");
      ASSERT_TRUE(lib) << lib.error().display();
      auto made = lib->create_event("Gara", std::nullopt, std::nullopt, true);
      ASSERT_TRUE(made);
      event = *made;
      testsupport::insert_asset(*lib, event, "a1");
      testsupport::insert_asset(*lib, event, "a2");
      // With key equal to number, the grouping_key "46" used by the name route reaches the group
      // of a1.
      testsupport::insert_keyed_number(*lib, event, "a1", "46", "46", "confirmed");
      testsupport::insert_keyed_number(*lib, event, "a2", "7", "7", "confirmed");
    }
    auto started = testsupport::DevServer::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->client());
  }

  // The raw body text is returned so tests can compare exact JSON, key order included. Any answer
  // other than 200 is flagged here, and a missing answer gives an empty string.
  std::string ok_text(const std::string& path, const json& body) {
    auto answer = api->post(path, body);
    EXPECT_TRUE(answer && answer->status == 200) << path << " " << (answer ? answer->body : "no answer");
    return answer ? answer->body : std::string();
  }

  // Each group of the listing as "number name team class", "-" for null.
  std::vector<std::string> groups() {
    auto listing = body_json(api->get("/api/assets?event=" + event));
    std::vector<std::string> lines;
    // A null or non-string field, such as an absent team, shows as "-".
    auto text = [](const json& value) { return value.is_string() ? value.get<std::string>() : std::string("-"); };
    // The tests expect the group for 7 before the one for 46, so the order of the listing is part
    // of what they check.
    for (const auto& group : listing["groups"]) {
      lines.push_back(text(group["display_number"]) + " " + text(group["name"]) + " " + text(group["team"]) + " " +
                      text(group["class"]));
    }
    return lines;
  }

  testsupport::TempDir dir;
  std::string event;
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;
};

TEST_F(RiderRoutes, EntryListAnswersTheReportAndNamesShowInTheGroups) {
  // The file has a UTF-8 BOM, semicolons and CRLF line ends. "007" lands on group 7. "46;Rossi;;"
  // leaves team and class null. "123456" is refused as row 4, counting the header as row 1.
  const std::string csv =
      "\xEF\xBB\xBFPettorale;Nome;Squadra;Classe\r\n007;Vovid;Blu;MX1\r\n46;Rossi;;\r\n123456;X;;\r\n";
  // The padded event id is accepted. Added is 2 (007 and 46) and skipped is 1 (the bad row), which
  // gives the report below.
  EXPECT_EQ(ok_text("/api/entry-list", json{{"event_id", " " + event + " "}, {"csv", csv}}),
            R"({"added":2,"problems":["riga 4: numero non valido «123456»"],"skipped":1,"updated":0})");
  EXPECT_EQ(groups(), (std::vector<std::string>{"7 Vovid Blu MX1", "46 Rossi - -"}));

  // Importing the same file again changes nothing: added 0, updated 0. The two unchanged rows and
  // the bad row together give skipped 3.
  EXPECT_EQ(ok_text("/api/entry-list", json{{"event_id", event}, {"csv", csv}}),
            R"({"added":0,"problems":["riga 4: numero non valido «123456»"],"skipped":3,"updated":0})");
}

TEST_F(RiderRoutes, EntryListRefusals) {
  // A missing or blank event id, an unknown event, a missing or non-string csv, a header without a
  // known number column ("Nr." is not one), and a number column with nothing else.
  const std::pair<json, std::string> cases[] = {
      {json{{"csv", "numero,nome\n1,A\n"}}, "Scegli o crea un evento."},
      {json{{"event_id", "  "}, {"csv", "numero,nome\n1,A\n"}}, "Scegli o crea un evento."},
      {json{{"event_id", "nope"}, {"csv", "numero,nome\n1,A\n"}}, "Evento non trovato."},
      {json{{"event_id", event}}, "Il file è vuoto."},
      {json{{"event_id", event}, {"csv", 12}}, "Il file è vuoto."},
      {json{{"event_id", event}, {"csv", "Nr.;Nome\n1;A\n"}},
       "Manca la colonna del numero (numero, pettorale, number, bib, #)."},
      {json{{"event_id", event}, {"csv", "numero\n1\n"}}, "Servono nome, squadra o classe oltre al numero."},
  };
  for (const auto& [body, sentence] : cases) EXPECT_EQ(error_of(api->post("/api/entry-list", body)), sentence) << body;
  // A body that is not JSON gets the generic refusal.
  EXPECT_EQ(error_of(api->post("/api/entry-list", std::string("{"))), "Richiesta non valida.");
  // No refusal wrote anything: both groups still have only their numbers.
  EXPECT_EQ(groups(), (std::vector<std::string>{"7 - - -", "46 - - -"}));
}

TEST_F(RiderRoutes, NamingAndClearingARider) {
  // The name is trimmed, so "  Vovid  " is stored as "Vovid".
  EXPECT_EQ(ok_text("/api/riders/name", json{{"event_id", event}, {"grouping_key", "46"}, {"name", "  Vovid  "}}),
            R"({"ok":true})");
  EXPECT_EQ(groups(), (std::vector<std::string>{"7 - - -", "46 Vovid - -"}));

  // The entry list gives 7 only a team. Naming 7 afterwards keeps that team, so the two routes
  // write separate fields.
  ok_text("/api/entry-list", json{{"event_id", event}, {"csv", "numero,squadra\n7,Blu\n"}});
  ok_text("/api/riders/name", json{{"event_id", event}, {"grouping_key", "7"}, {"name", "Rossi"}});
  EXPECT_EQ(groups(), (std::vector<std::string>{"7 Rossi Blu -", "46 Vovid - -"}));

  // A missing or non-text name clears it; the rider with a team stays.
  ok_text("/api/riders/name", json{{"event_id", event}, {"grouping_key", "46"}});
  // A non-string name such as 5 is treated like a missing one and clears the name.
  ok_text("/api/riders/name", json{{"event_id", event}, {"grouping_key", "7"}, {"name", 5}});
  EXPECT_EQ(groups(), (std::vector<std::string>{"7 - Blu -", "46 - - -"}));
}

TEST_F(RiderRoutes, NameRefusals) {
  const std::pair<json, std::string> cases[] = {
      {json{{"grouping_key", "46"}, {"name", "A"}}, "Scegli o crea un evento."},
      {json{{"event_id", event}, {"name", "A"}}, "Manca il campo grouping_key."},
      {json{{"event_id", event}, {"grouping_key", " "}, {"name", "A"}}, "Manca il campo grouping_key."},
  };
  for (const auto& [body, sentence] : cases) EXPECT_EQ(error_of(api->post("/api/riders/name", body)), sentence) << body;
  // The riders' reference to their event refuses an unknown one.
  auto unknown =
      error_of(api->post("/api/riders/name", json{{"event_id", "nope"}, {"grouping_key", "46"}, {"name", "A"}}));
  EXPECT_TRUE(unknown.starts_with("Errore della libreria: ")) << unknown;
  // None of the refused calls changed a group.
  EXPECT_EQ(groups(), (std::vector<std::string>{"7 - - -", "46 - - -"}));
}

}  // namespace

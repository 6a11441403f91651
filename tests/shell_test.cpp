// The shell's logic on a fake platform: start-up, the words and menu, the failure page, the
// message channel and the drag messages.

#include "shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include "channel.h"
#include "desktop.h"
#include "failure_page.h"
#include "origin.h"
#include "page_storage.h"
#include "platform.h"
#include "process.h"
#include "support/processes.h"
#include "support/tempdir.h"
#include "words.h"

namespace {

using platform::From;
using platform::Message;
using testing::ElementsAre;
using testing::IsEmpty;
using vireta_app::MessageKind;

// What happened to one window, kept after the shell releases it.
struct WindowRecord {
  platform::WindowSpec spec;
  std::optional<platform::WebViewSpec> view;
  std::vector<std::string> loads;
  std::vector<std::string> scripts;
  bool full_screen = false;
  bool open = true;
};

class FakeWindow final : public platform::Window {
 public:
  FakeWindow(std::shared_ptr<WindowRecord> record, std::optional<std::size_t> monitor, bool view_fails)
      : record_(std::move(record)), monitor_(monitor), view_fails_(view_fails) {}
  ~FakeWindow() override { record_->open = false; }

  Status add_web_view(platform::WebViewSpec spec) override {
    if (view_fails_) return fail(error::Error::message("no web process"));
    record_->loads.push_back(spec.address);
    record_->view = std::move(spec);
    return {};
  }
  Status load(std::string_view address) override {
    record_->loads.emplace_back(address);
    return {};
  }
  Status run_script(std::string_view script) override {
    record_->scripts.emplace_back(script);
    return {};
  }
  std::optional<std::size_t> monitor() const override { return monitor_; }
  void set_full_screen(bool on) override { record_->full_screen = on; }

 private:
  std::shared_ptr<WindowRecord> record_;
  std::optional<std::size_t> monitor_;
  bool view_fails_;
};

class FakePlatform final : public platform::Platform {
 public:
  std::optional<std::filesystem::path> data_home;
  std::size_t monitor_count = 1;
  std::optional<std::size_t> main_monitor = 0;
  bool window_fails = false;
  bool view_fails = false;
  bool menu_fails = false;
  std::deque<std::optional<std::string>> folder_answers;
  std::function<void()> while_running;

  std::vector<std::shared_ptr<WindowRecord>> windows;
  std::vector<platform::MenuBar> menus;  // installed, in order
  std::vector<std::string> picker_titles;
  std::deque<Message> queue;
  int runs = 0;
  int ends = 0;

  std::optional<std::filesystem::path> user_data_folder() const override { return data_home; }
  void post(Message message) override { queue.push_back(std::move(message)); }
  Status set_menu(const platform::MenuBar& menu) override {
    if (menu_fails) return fail(error::Error::message("no menu"));
    menus.push_back(menu);
    return {};
  }
  std::vector<platform::Monitor> monitors() const override {
    return std::vector<platform::Monitor>(monitor_count, platform::Monitor{0, 0, 1920, 1080});
  }
  Result<std::unique_ptr<platform::Window>> open_window(platform::WindowSpec spec) override {
    if (window_fails) return fail(error::Error::message("no display"));
    auto record = std::make_shared<WindowRecord>();
    record->spec = std::move(spec);
    windows.push_back(record);
    // The first window is the main one and lies on main_monitor.
    auto monitor = windows.size() == 1 ? main_monitor : std::optional<std::size_t>(1);
    return std::make_unique<FakeWindow>(record, monitor, view_fails);
  }
  std::optional<std::string> pick_folder(std::string_view title) override {
    picker_titles.emplace_back(title);
    if (folder_answers.empty()) return std::nullopt;
    auto answer = folder_answers.front();
    folder_answers.pop_front();
    return answer;
  }
  void run(platform::LoopHandler&) override {
    ++runs;
    if (while_running) while_running();
  }
  void end() override { ++ends; }

  // Hands the queued messages to the handler, as the loop does.
  void deliver(platform::LoopHandler& handler) {
    while (!queue.empty()) {
      Message next = std::move(queue.front());
      queue.pop_front();
      handler.on_message(next);
    }
  }
};

constexpr std::string_view page_address = "http://127.0.0.1:4000/";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A shell with its main window open on the page.
struct ShellFixture : testing::Test {
  testsupport::TempDir dir;
  FakePlatform fake;
  std::vector<std::string> opened_in_browser;
  std::vector<std::string> gallery_addresses = {"http://192.168.1.20:8800/g/abc"};
  std::unique_ptr<vireta_app::Shell> shell;

  void SetUp() override {
    shell = std::make_unique<vireta_app::Shell>(fake, dir / "ui.log", services());
    ASSERT_TRUE(shell->open_main(std::string(page_address), "http://127.0.0.1:4000"));
  }

  vireta_app::Services services() {
    vireta_app::Services s;
    s.is_gallery_address = [this](std::string_view address) {
      return std::find(gallery_addresses.begin(), gallery_addresses.end(), address) != gallery_addresses.end();
    };
    s.open_in_browser = [this](const std::string& address) { opened_in_browser.push_back(address); };
    s.site_base = "https://site.test";
    return s;
  }

  WindowRecord& main() { return *fake.windows.at(0); }
  void page(std::string text) { shell->on_message({From::Page, std::move(text)}); }
  bool drag(const platform::DragEvent& event) {
    bool handled = main().view->on_drag(event);
    fake.deliver(*shell);
    return handled;
  }
};

// ---- words and menu

TEST(Words, OnlyTheSixExactCodesChooseTheirLanguage) {
  EXPECT_EQ(vireta_app::words_for("it").about, "Informazioni su Vireta");
  EXPECT_EQ(vireta_app::words_for("de").download_path, "/de/download");
  EXPECT_EQ(vireta_app::words_for("fr").export_folder, "Dossier d'exportation");
  EXPECT_EQ(vireta_app::words_for("es").gallery, "Galería");
  EXPECT_EQ(vireta_app::words_for("nl").fullscreen, "Schermvullende weergave");
  for (std::string_view code : std::vector<std::string_view>{"IT", "it-IT", "pt", "", "en", "it ", {"it\0", 3}}) {
    EXPECT_EQ(&vireta_app::words_for(code), &vireta_app::WORDS[1].words) << "code '" << code << "'";
  }
}

TEST(Words, MenuBarHasTheStandardItemsInOrder) {
  using platform::Action;
  auto bar = vireta_app::mac_menu(vireta_app::words_for("it"));
  ASSERT_EQ(bar.size(), 3u);
  auto shape = [](const platform::Menu& menu) {
    std::vector<std::string> out{menu.title};
    for (const auto& item : menu.items) out.push_back(item.action ? item.label : "---");
    return out;
  };
  EXPECT_THAT(shape(bar[0]), ElementsAre("Vireta", "Informazioni su Vireta", "---", "Nascondi Vireta", "Nascondi altre",
                                         "Mostra tutte", "---", "Esci da Vireta"));
  EXPECT_THAT(shape(bar[1]),
              ElementsAre("Modifica", "Annulla", "Ripeti", "---", "Taglia", "Copia", "Incolla", "Seleziona tutto"));
  EXPECT_THAT(shape(bar[2]), ElementsAre("Finestra", "Riduci a icona", "A tutto schermo"));
  EXPECT_EQ(bar[0].items[0].action, Action::About);
  EXPECT_EQ(bar[0].items[3].action, Action::HideOthers);
  EXPECT_EQ(bar[0].items[6].action, Action::Quit);
  EXPECT_EQ(bar[1].items[6].action, Action::SelectAll);
  EXPECT_EQ(bar[2].items[1].action, Action::FullScreen);
}

// ---- failure page

std::string percent_decoded(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out += char(std::stoi(std::string(encoded.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

constexpr std::string_view data_prefix = "data:text/html;charset=utf-8,";

std::string failure_document(const std::string& text) {
  std::string address = vireta_app::error_page(error::Error::message(text));
  EXPECT_TRUE(address.starts_with(data_prefix));
  return percent_decoded(std::string_view(address).substr(data_prefix.size()));
}

TEST(FailurePage, EncodesEveryByteButLettersAndDigits) {
  std::string address = vireta_app::error_page(error::Error::message("è <x>"));
  std::string_view body = std::string_view(address).substr(data_prefix.size());
  EXPECT_TRUE(std::regex_match(std::string(body), std::regex("([A-Za-z0-9]|%[0-9A-F]{2})+")));
  EXPECT_NE(body.find("%C3%A8"), std::string_view::npos);
  EXPECT_NE(body.find("%3C"), std::string_view::npos);
  EXPECT_TRUE(body.starts_with("%3C%21DOCTYPE%20html%3E"));
}

TEST(FailurePage, TheErrorTextIsTheScriptsLastValueAndCannotCloseIt) {
  std::string document = failure_document("bad </script><b>\"quoted\"\nè\\");
  std::string tail = "textContent=\"bad \\u003c/script>\\u003cb>\\\"quoted\\\"\\nè\\\\\"</script></body></html>";
  EXPECT_TRUE(document.ends_with(tail)) << document;
  // The only "</script" is the script's own end.
  EXPECT_EQ(document.find("</script"), document.rfind("</script"));
  EXPECT_EQ(document.find('\n'), std::string::npos);
}

TEST(FailurePage, ShowsTheErrorsOwnDisplayText) {
  std::string document = vireta_app::error_page(error::Error::event_not_found());
  EXPECT_NE(percent_decoded(std::string_view(document).substr(data_prefix.size())).find("\"event not found\""),
            std::string::npos);
}

// The page's script, run as a browser would run the script element of the decoded document,
// with the web view's language; answers the heading, the message and the document's language.
std::optional<std::string> render_failure_page(const std::string& document, std::string_view language) {
  auto open = document.find("<script>");
  auto close = document.find("</script>", open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::string script = document.substr(open + 8, close - open - 8);
  std::string program =
      "const els = {h: {}, m: {}};\n"
      "const document = {documentElement: {}, getElementById: (id) => els[id]};\n"
      "const navigator = {language: " +
      nlohmann::json(std::string(language)).dump() + "};\n" + script +
      "\nprocess.stdout.write(JSON.stringify([els.h.textContent, els.m.textContent, "
      "document.documentElement.lang]));\n";
  std::vector<std::uint8_t> input(program.begin(), program.end());
  process::Spec spec;
  spec.program = "node";
  spec.args = {"-"};
  spec.input = input;
  auto ran = process::run(spec);
  if (!ran || !ran->success()) return std::nullopt;
  return ran->out;
}

TEST(FailurePage, HeadingFollowsTheViewsLanguageAndTheTextShowsUnchanged) {
  process::Spec version;
  version.program = "node";
  version.args = {"--version"};
  if (!process::run(version)) GTEST_SKIP() << "node is not installed";
  const std::string text = "sqlite: \"x\" </script><i>\nè";
  std::string document = failure_document(text);
  struct Case {
    std::string_view language, heading, lang;
  };
  for (const Case& c : {Case{"de-CH", "Vireta konnte nicht starten", "de"}, Case{"pt-BR", "Vireta did not open", "en"},
                        Case{"it", "Vireta non si è aperta", "it"}, Case{"FR-fr", "Vireta did not open", "en"},
                        Case{"nl-NL", "Vireta kon niet starten", "nl"}, Case{"C", "Vireta did not open", "en"}}) {
    auto shown = render_failure_page(document, c.language);
    ASSERT_TRUE(shown) << c.language;
    EXPECT_EQ(nlohmann::json::parse(*shown), nlohmann::json({c.heading, text, c.lang})) << c.language;
  }
}

// ---- channel words

TEST(Channel, KnownWordsOnlyFromTheirOwnSender) {
  struct Case {
    From from;
    std::string text;
    std::optional<MessageKind> kind;
    std::string value;
  };
  const Case cases[] = {
      {From::Page, "lang:de", MessageKind::Lang, "de"},
      {From::Page, "lang:", MessageKind::Lang, ""},
      {From::Page, "log:a:b", MessageKind::Log, "a:b"},
      {From::Page, "pick-folder", MessageKind::PickFolder, ""},
      {From::Page, "pick-export-folder", MessageKind::PickExportFolder, ""},
      {From::Page, "gallery-window:", MessageKind::GalleryWindow, ""},
      {From::Page, "gallery-window-close", MessageKind::GalleryWindowClose, ""},
      {From::Page, "fullscreen-on", MessageKind::FullscreenOn, ""},
      {From::Page, "fullscreen-off", MessageKind::FullscreenOff, ""},
      {From::Page, "open-download", MessageKind::OpenDownload, ""},
      {From::Shell, "drag-enter", MessageKind::DragEnter, ""},
      {From::Shell, "drag-leave", MessageKind::DragLeave, ""},
      {From::Shell, "over:3,4", MessageKind::Over, "3,4"},
      {From::Shell, "drop:{}", MessageKind::Drop, "{}"},
      // The page cannot speak for the shell's drag handling, nor the shell for the page.
      {From::Page, "drag-enter", std::nullopt, ""},
      {From::Page, "over:1,2", std::nullopt, ""},
      {From::Page, "drop:{\"paths\":[]}", std::nullopt, ""},
      {From::Shell, "pick-folder", std::nullopt, ""},
      // Letter case, blanks and missing colons make other texts.
      {From::Page, "LANG:it", std::nullopt, ""},
      {From::Page, " lang:it", std::nullopt, ""},
      {From::Page, "lang", std::nullopt, ""},
      {From::Page, "pick-folder ", std::nullopt, ""},
      {From::Page, "Pick-Folder", std::nullopt, ""},
      {From::Page, "gallery-window", std::nullopt, ""},
      {From::Page, "fullscreen", std::nullopt, ""},
      {From::Page, "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const platform::Message message{c.from, c.text};
    auto parsed = vireta_app::parse_message(message);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->kind, *c.kind) << c.text;
      EXPECT_EQ(parsed->value, c.value) << c.text;
    }
  }
}

TEST(Channel, DropMessageKeepsPathsExactAndInOrder) {
  EXPECT_EQ(vireta_app::drop_message({"/a b/c\"d", "C:\\x", "/z"}, -5, 7),
            R"(drop:{"paths":["/a b/c\"d","C:\\x","/z"],"x":-5,"y":7})");
  EXPECT_EQ(vireta_app::drop_message({std::string("/bad\xff")}, 0, 0),
            "drop:{\"paths\":[\"/bad\xEF\xBF\xBD\"],\"x\":0,\"y\":0}");
}

// ---- UI log

TEST(UiLog, LinesCarryUtcTimeAndTextCutTo2000Characters) {
  testsupport::TempDir dir;
  auto log = dir / "ui.log";
  std::string two_byte(2000 * 2, '\0');
  for (std::size_t i = 0; i < two_byte.size(); i += 2) {
    two_byte[i] = '\xC3';
    two_byte[i + 1] = '\xA8';
  }
  vireta_app::append_ui_log(log, "");
  vireta_app::append_ui_log(log, std::string(3000, 'a'));
  vireta_app::append_ui_log(log, two_byte + "x");
  std::istringstream lines(read_file(log));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u);
  const std::regex stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
  for (const auto& line : got) EXPECT_TRUE(std::regex_search(line, stamp, std::regex_constants::match_continuous));
  EXPECT_EQ(got[0].size(), 20u);
  EXPECT_EQ(got[1].substr(20), std::string(2000, 'a'));
  EXPECT_EQ(got[2].substr(20), two_byte);
}

TEST(UiLog, TimeIsUtc) {
  testsupport::TempDir dir;
  std::time_t before = std::time(nullptr);
  vireta_app::append_ui_log(dir / "ui.log", "x");
  std::tm utc{};
  gmtime_r(&before, &utc);
  char hour[16];
  std::strftime(hour, sizeof hour, "%Y-%m-%d %H", &utc);
  EXPECT_TRUE(read_file(dir / "ui.log").starts_with(hour));
}

TEST(UiLog, AFolderThatCannotHoldTheLogIsIgnored) {
  testsupport::TempDir dir;
  vireta_app::append_ui_log(dir / "missing" / "ui.log", "x");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// ---- origins and monitors

TEST(Origin, OnlyTheSameSchemeHostAndPortIsTheSameOrigin) {
  EXPECT_EQ(vireta_app::origin_of("http://127.0.0.1:4000/"), "http://127.0.0.1:4000");
  EXPECT_EQ(vireta_app::origin_of("http://127.0.0.1:4000"), "http://127.0.0.1:4000");
  EXPECT_EQ(vireta_app::origin_of("data:text/html,x"), std::nullopt);
  EXPECT_EQ(vireta_app::origin_of("http:///x"), std::nullopt);
  const std::string_view origin = "http://127.0.0.1:4000";
  for (std::string_view inside : {"http://127.0.0.1:4000/", "http://127.0.0.1:4000/api/x?y=1", "http://127.0.0.1:4000",
                                  "http://127.0.0.1:4000?q", "http://127.0.0.1:4000#f"}) {
    EXPECT_TRUE(vireta_app::in_origin(inside, origin)) << inside;
  }
  for (std::string_view outside :
       {"http://127.0.0.1:40001/", "http://127.0.0.1:4000@evil.test/", "http://127.0.0.1:4000.evil.test/",
        "https://127.0.0.1:4000/", "http://localhost:4000/", "http://127.0.0.1/", "data:text/html,x", ""}) {
    EXPECT_FALSE(vireta_app::in_origin(outside, origin)) << outside;
  }
  EXPECT_FALSE(vireta_app::in_origin("anything", ""));
}

TEST(GalleryMonitor, FirstMonitorThatDoesNotHoldTheMainWindow) {
  using vireta_app::gallery_monitor;
  EXPECT_EQ(gallery_monitor(1, 0), std::nullopt);
  EXPECT_EQ(gallery_monitor(0, std::nullopt), std::nullopt);
  EXPECT_EQ(gallery_monitor(1, std::nullopt), 0u);
  EXPECT_EQ(gallery_monitor(2, 0), 1u);
  EXPECT_EQ(gallery_monitor(2, 1), 0u);
  EXPECT_EQ(gallery_monitor(3, 0), 1u);
  EXPECT_EQ(gallery_monitor(2, std::nullopt), 0u);
}

TEST(WindowIcon, TheEmbeddedIconIs256SquareRgba) {
  std::span<const std::uint8_t> png(reinterpret_cast<const std::uint8_t*>(desktop::icon_png.data()),
                                    desktop::icon_png.size());
  auto icon = vireta_app::window_icon(png);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  EXPECT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
  EXPECT_FALSE(vireta_app::window_icon(junk));
}

// ---- what the page keeps between runs

TEST(PageItems, OnlyTextsUnderThePagesPrefixAreKept) {
  struct Case {
    std::string json;
    std::optional<vireta_app::PageItems> items;  // none: refused
  };
  for (const Case& c : {
           Case{R"({"vireta.lang":"de","vireta.event":"e1"})", {{{"vireta.event", "e1"}, {"vireta.lang", "de"}}}},
           Case{R"({"vireta.lang":"de","other":"x","VIRETA.a":"b","vireta":"c","xvireta.d":"e"})",
                {{{"vireta.lang", "de"}}}},
           Case{R"({"vireta.n":1,"vireta.o":{},"vireta.z":null,"vireta.t":"\u00e9\"<"})", {{{"vireta.t", "é\"<"}}}},
           Case{R"({"other":"x"})", vireta_app::PageItems{}},
           Case{R"(["vireta.lang","de"])", std::nullopt},
           Case{R"({"vireta.lang":"de")", std::nullopt},
           Case{"\"vireta.lang\"", std::nullopt},
           Case{"", std::nullopt},
           Case{"{\"vireta.lang\":\"d\xff\"}", std::nullopt},
           // What the page's JSON.stringify writes for half of a character cut in two.
           Case{R"({"vireta.lang":"de","other":"\ud83d"})", std::nullopt},
       }) {
    auto items = vireta_app::page_items(c.json);
    EXPECT_EQ(items.has_value(), c.items.has_value()) << c.json;
    if (items && c.items) {
      EXPECT_EQ(*items, *c.items) << c.json;
    }
  }
}

TEST(PageItems, AreWrittenWholeAndReadBack) {
  testsupport::TempDir dir;
  auto file = vireta_app::page_storage_file(dir.path());
  EXPECT_EQ(file, dir / "page-storage.json");
  EXPECT_EQ(vireta_app::read_page_items(file), vireta_app::PageItems{});
  vireta_app::PageItems items{{"vireta.lang", "de"}, {"vireta.note", "\"</script>\\ \u2028 é"}};
  ASSERT_TRUE(vireta_app::write_page_items(file, items));
  ASSERT_TRUE(vireta_app::write_page_items(file, items));
  EXPECT_EQ(vireta_app::read_page_items(file), items);
  // Replaced through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  EXPECT_FALSE(vireta_app::write_page_items(dir / "missing" / "page-storage.json", items));
}

// The page's items padded with white space to the size given.
std::string kept_text_of_size(std::size_t size) {
  std::string text = R"({"vireta.lang":"de"})";
  return text + std::string(size - text.size(), ' ');
}

TEST(PageItems, AFileLargerThanTheLimitIsNotLoaded) {
  testsupport::TempDir dir;
  auto file = vireta_app::page_storage_file(dir.path());
  std::ofstream(file) << kept_text_of_size(vireta_app::page_storage_limit);
  EXPECT_EQ(vireta_app::read_page_items(file), (vireta_app::PageItems{{"vireta.lang", "de"}}));
  std::ofstream(file) << kept_text_of_size(vireta_app::page_storage_limit + 1);
  auto refused = vireta_app::read_page_items(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "larger than 1048576 bytes");
}

// ---- start-up

TEST(StartUp, MakesTheDataFolderAndShowsThePageWithItsBridge) {
  testsupport::TempDir dir;
  FakePlatform fake;
  fake.data_home = dir / "share";
  std::filesystem::path started_with;
  vireta_app::Services services;
  services.start_server = [&](const std::filesystem::path& library) -> Result<std::string> {
    started_with = library;
    return std::string(page_address);
  };
  ASSERT_TRUE(vireta_app::start(fake, std::move(services)));

  EXPECT_TRUE(std::filesystem::is_directory(dir / "share" / "Vireta"));
  EXPECT_EQ(started_with, dir / "share" / "Vireta" / "library.sqlite");
  ASSERT_EQ(fake.windows.size(), 1u);
  const WindowRecord& main = *fake.windows[0];
  EXPECT_EQ(main.spec.title, "Vireta");
  EXPECT_EQ(main.spec.size.width, 1120);
  EXPECT_EQ(main.spec.size.height, 780);
  EXPECT_TRUE(main.spec.holds_menu);
  ASSERT_TRUE(main.view);
  EXPECT_EQ(main.view->address, page_address);
  EXPECT_EQ(main.view->bridge_origin, "http://127.0.0.1:4000");
  EXPECT_TRUE(main.view->on_message && main.view->on_drag);
  EXPECT_EQ(fake.runs, 1);
  // The first menu is English.
  ASSERT_EQ(fake.menus.size(), 1u);
  EXPECT_EQ(fake.menus[0][1].title, "Edit");
}

TEST(StartUp, ServerFailureShowsTheFailurePageWithoutABridge) {
  testsupport::TempDir dir;
  std::filesystem::path share = dir / "share";
  std::filesystem::create_directories(share);
  std::ofstream(share / "Vireta") << "a plain file";
  FakePlatform fake;
  fake.data_home = share;
  vireta_app::Services services;
  auto failure = error::Error::io_errno(ENOTDIR);
  services.start_server = [&](const std::filesystem::path&) -> Result<std::string> { return fail(failure); };
  ASSERT_TRUE(vireta_app::start(fake, std::move(services)));

  ASSERT_EQ(fake.windows.size(), 1u);
  EXPECT_EQ(fake.windows[0]->view->address, vireta_app::error_page(failure));
  EXPECT_EQ(fake.windows[0]->view->bridge_origin, std::nullopt);
  EXPECT_EQ(fake.windows[0]->view->start_script, "");
  EXPECT_FALSE(fake.windows[0]->view->on_storage);
  EXPECT_EQ(fake.runs, 1);
}

// Starts the program on the data home with its page at the address and answers the page's start
// script; while it runs, the page's storage changes to the items given, and the shell hears of it
// if it follows the storage.
std::string start_with_page_storage(const std::filesystem::path& data_home, std::string_view address,
                                    const std::string& storage) {
  FakePlatform fake;
  fake.data_home = data_home;
  fake.while_running = [&] {
    if (const auto& follow = fake.windows.at(0)->view->on_storage) follow(storage);
  };
  vireta_app::Services services;
  services.start_server = [&](const std::filesystem::path&) -> Result<std::string> { return std::string(address); };
  EXPECT_TRUE(vireta_app::start(fake, std::move(services)));
  EXPECT_EQ(fake.runs, 1);
  return fake.windows.at(0)->view->start_script;
}

TEST(StartUp, WhatThePageKeptComesBackAtTheNextStart) {
  testsupport::TempDir dir;
  EXPECT_EQ(start_with_page_storage(dir.path(), "http://127.0.0.1:4000/",
                                    R"({"vireta.lang":"de","vireta.event":"e1","other":"x"})"),
            vireta_app::restore_page_items_script("http://127.0.0.1:4000", {}));
  EXPECT_EQ(
      start_with_page_storage(dir.path(), "http://127.0.0.1:4321/", R"({"vireta.lang":"nl"})"),
      vireta_app::restore_page_items_script("http://127.0.0.1:4321", {{"vireta.event", "e1"}, {"vireta.lang", "de"}}));
  EXPECT_EQ(vireta_app::read_page_items(dir / "Vireta" / "page-storage.json"),
            (vireta_app::PageItems{{"vireta.lang", "nl"}}));
}

TEST(StartUp, AKeptFileLargerThanTheLimitIsLeftOutNamedAndReplaced) {
  testsupport::TempDir dir;
  auto file = dir / "Vireta" / "page-storage.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << kept_text_of_size(vireta_app::page_storage_limit + 1);
  testing::internal::CaptureStderr();
  auto script = start_with_page_storage(dir.path(), page_address, R"({"vireta.lang":"nl"})");
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(script, vireta_app::restore_page_items_script("http://127.0.0.1:4000", {}));
  EXPECT_EQ(said, file.string() + " not loaded: larger than 1048576 bytes\n");
  EXPECT_EQ(vireta_app::read_page_items(file), (vireta_app::PageItems{{"vireta.lang", "nl"}}));
}

// A kept file that the system would not let be read (here one its owner may not read, to a
// program without root's privileges) may well be sound: the session says so and leaves it as it
// is, whatever the page chooses, and the next session that reads it gets the choices back.
TEST(StartUp, KeptChoicesTheSystemWouldNotLetBeReadSurviveTheSessionAndComeBackAfterIt) {
  testsupport::TempDir dir;
  const auto file = dir / "Vireta" / "page-storage.json";
  std::filesystem::create_directories(file.parent_path());
  const vireta_app::PageItems kept{{"vireta.lang", "de"}, {"vireta.phone", "android"}};
  ASSERT_TRUE(vireta_app::write_page_items(file, kept));
  std::filesystem::permissions(file, std::filesystem::perms::none);
  const auto said = dir / "said";
  const int code = testsupport::exit_code_without_privileges([&] {
    testing::internal::CaptureStderr();
    auto script = start_with_page_storage(dir.path(), page_address, R"({"vireta.lang":"nl"})");
    std::ofstream(said) << testing::internal::GetCapturedStderr();
    return script == vireta_app::restore_page_items_script("http://127.0.0.1:4000", {}) ? 0 : 1;
  });
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(code, 0) << "1: the page was given items it could not have";
  EXPECT_EQ(read_file(said),
            file.string() + " not loaded: Permission denied; it will not be written over in this session\n");
  EXPECT_EQ(vireta_app::read_page_items(file), kept);
  EXPECT_EQ(
      start_with_page_storage(dir.path(), "http://127.0.0.1:4321/", R"({"vireta.lang":"fr","vireta.phone":"android"})"),
      vireta_app::restore_page_items_script("http://127.0.0.1:4321", kept));
  EXPECT_EQ(vireta_app::read_page_items(file),
            (vireta_app::PageItems{{"vireta.lang", "fr"}, {"vireta.phone", "android"}}));
}

TEST(StartUp, WithoutADataHomeTheLibraryIsUnderTheCurrentFolder) {
  testsupport::TempDir dir;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  FakePlatform fake;
  std::filesystem::path started_with;
  vireta_app::Services services;
  services.start_server = [&](const std::filesystem::path& library) -> Result<std::string> {
    started_with = library;
    return std::string(page_address);
  };
  auto started = vireta_app::start(fake, std::move(services));
  bool made = std::filesystem::is_directory(dir / "Vireta");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(started);
  EXPECT_EQ(started_with, std::filesystem::path(".") / "Vireta" / "library.sqlite");
  EXPECT_TRUE(made);
}

TEST(StartUp, WindowOrViewThatCannotBeBuiltStopsWithItsText) {
  for (bool window_fails : {true, false}) {
    testsupport::TempDir dir;
    FakePlatform fake;
    fake.data_home = dir.path();
    fake.window_fails = window_fails;
    fake.view_fails = !window_fails;
    vireta_app::Services services;
    services.start_server = [](const std::filesystem::path&) -> Result<std::string> {
      return std::string(page_address);
    };
    auto started = vireta_app::start(fake, std::move(services));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(),
              window_fails ? "la finestra non si è aperta: no display" : "la vista non si è aperta: no web process");
    EXPECT_EQ(fake.runs, 0);
  }
}

TEST(StartUp, AMenuThatCannotBeBuiltIsNoObstacle) {
  testsupport::TempDir dir;
  FakePlatform fake;
  fake.data_home = dir.path();
  fake.menu_fails = true;
  vireta_app::Services services;
  services.start_server = [](const std::filesystem::path&) -> Result<std::string> { return std::string(page_address); };
  EXPECT_TRUE(vireta_app::start(fake, std::move(services)));
  EXPECT_EQ(fake.runs, 1);
}

// ---- the loop handler

TEST_F(ShellFixture, ClosingTheMainWindowEndsTheProgram) {
  main().spec.on_close_request();
  EXPECT_EQ(fake.ends, 1);
}

TEST_F(ShellFixture, PageMessagesQueueUnchangedAsThePages) {
  main().view->on_message("over:1,2");
  ASSERT_EQ(fake.queue.size(), 1u);
  EXPECT_EQ(fake.queue[0].from, From::Page);
  EXPECT_EQ(fake.queue[0].text, "over:1,2");
  fake.deliver(*shell);
  EXPECT_THAT(main().scripts, IsEmpty());
}

TEST_F(ShellFixture, AStorageTextThatCannotBeReadLeavesTheKeptFileAsItWas) {
  auto file = dir / "page-storage.json";
  main().view->on_storage(R"({"vireta.lang":"de","vireta.event":"e1"})");
  const std::string kept = read_file(file);
  ASSERT_EQ(vireta_app::read_page_items(file), (vireta_app::PageItems{{"vireta.event", "e1"}, {"vireta.lang", "de"}}));
  for (const std::string text : {R"({"vireta.lang":"nl","other":"\ud83d"})", R"({"vireta.lang":"nl")",
                                 R"(["vireta.lang","nl"])", "", "{\"vireta.lang\":\"n\xffl\"}"}) {
    main().view->on_storage(text);
    EXPECT_EQ(read_file(file), kept) << text;
  }
  main().view->on_storage(R"({"vireta.lang":"nl"})");
  EXPECT_EQ(vireta_app::read_page_items(file), (vireta_app::PageItems{{"vireta.lang", "nl"}}));
}

TEST_F(ShellFixture, LanguageSwitchesMenuPickerTitlesAndDownloadPath) {
  page("lang:it");
  ASSERT_EQ(fake.menus.size(), 2u);
  EXPECT_EQ(fake.menus[1], vireta_app::mac_menu(vireta_app::words_for("it")));
  page("pick-folder");
  page("pick-export-folder");
  page("open-download");
  page("lang:pt");
  page("pick-folder");
  page("open-download");
  EXPECT_THAT(fake.picker_titles, ElementsAre("Cartella delle foto", "Cartella di esportazione", "Photos folder"));
  EXPECT_THAT(opened_in_browser, ElementsAre("https://site.test/scarica", "https://site.test/en/download"));
  EXPECT_EQ(fake.menus.back()[0].items[0].label, "About Vireta");
}

TEST_F(ShellFixture, AMenuThatFailsToBuildLeavesTheWordsSwitched) {
  fake.menu_fails = true;
  page("lang:de");
  page("pick-folder");
  EXPECT_EQ(fake.menus.size(), 1u);
  EXPECT_THAT(fake.picker_titles, ElementsAre("Fotoordner"));
}

TEST_F(ShellFixture, PickedFoldersReachThePageCallbacksExactly) {
  fake.folder_answers = {std::nullopt, std::string("/photos/a \"b\"\\c"), std::string("/out/è")};
  page("pick-folder");
  EXPECT_THAT(main().scripts, IsEmpty());
  page("pick-folder");
  page("pick-export-folder");
  EXPECT_THAT(main().scripts, ElementsAre(R"(window.viretaSetFolder && window.viretaSetFolder("/photos/a \"b\"\\c"))",
                                          R"(window.viretaSetExportFolder && window.viretaSetExportFolder("/out/è"))"));
}

TEST_F(ShellFixture, LogMessagesAppendToTheUiLog) {
  page("log:started, view home");
  page("log:");
  std::string log = read_file(dir / "ui.log");
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9: -]{19} started, view home\n[0-9: -]{19} \n"))) << log;
}

TEST_F(ShellFixture, UnknownMessagesHaveNoEffect) {
  for (std::string text : std::vector<std::string>{
           "LANG:it", "lang", "pick-folder ", "Pick-Folder", "gallery-window", "fullscreen", "quit", "eval:alert(1)",
           "drop:{\"paths\":[\"/x\"],\"x\":0,\"y\":0}", "drag-enter", "over:1,2", std::string("log\0:x", 6), ""}) {
    page(text);
  }
  EXPECT_EQ(fake.windows.size(), 1u);
  EXPECT_THAT(main().scripts, IsEmpty());
  EXPECT_THAT(main().loads, ElementsAre(std::string(page_address)));
  EXPECT_FALSE(main().full_screen);
  EXPECT_EQ(fake.menus.size(), 1u);
  EXPECT_THAT(fake.picker_titles, IsEmpty());
  EXPECT_THAT(opened_in_browser, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir / "ui.log"));
  EXPECT_EQ(fake.ends, 0);
}

TEST_F(ShellFixture, ArbitraryPageTextsNeitherCrashNorReachBeyondTheirMessage) {
  std::mt19937 random(20240601);
  const std::vector<std::string> heads = {"lang:", "log:", "gallery-window:", "over:", "drop:", "drag-", "pick-", ""};
  for (int i = 0; i < 2000; ++i) {
    std::string text = heads[random() % heads.size()];
    for (std::size_t n = random() % 40; n > 0; --n) text += char(random() % 256);
    page(text);
  }
  page("log:" + std::string(5000, '\xff'));
  EXPECT_EQ(fake.windows.size(), 1u);
  EXPECT_THAT(main().scripts, IsEmpty());
  EXPECT_THAT(fake.picker_titles, IsEmpty());
  EXPECT_THAT(opened_in_browser, IsEmpty());
  EXPECT_EQ(fake.ends, 0);
}

TEST_F(ShellFixture, FullScreenFollowsThePage) {
  page("fullscreen-on");
  EXPECT_TRUE(main().full_screen);
  page("fullscreen-off");
  EXPECT_FALSE(main().full_screen);
}

TEST_F(ShellFixture, GalleryWindowOpensOnlyForARunningGallery) {
  for (std::string address : {"", "https://evil.test/", "file:///etc/passwd", "http://127.0.0.1:4000/",
                              "http://192.168.1.20:8800/g/abc/../x", "javascript:alert(1)"}) {
    page("gallery-window:" + address);
  }
  EXPECT_EQ(fake.windows.size(), 1u);
  EXPECT_EQ(shell->gallery_window(), nullptr);
}

TEST_F(ShellFixture, GalleryWindowOpensReloadsAndCloses) {
  gallery_addresses.push_back("http://192.168.1.20:8800/g/def");
  page("lang:it");
  page("gallery-window:http://192.168.1.20:8800/g/abc");
  ASSERT_EQ(fake.windows.size(), 2u);
  WindowRecord& gallery = *fake.windows[1];
  EXPECT_EQ(gallery.spec.title, "Vireta · Galleria");
  EXPECT_EQ(gallery.spec.size.width, 1100);
  EXPECT_EQ(gallery.spec.size.height, 760);
  EXPECT_FALSE(gallery.spec.holds_menu);
  EXPECT_EQ(gallery.spec.full_screen_on, std::nullopt);  // one monitor, and the main window is on it
  ASSERT_TRUE(gallery.view);
  EXPECT_EQ(gallery.view->bridge_origin, std::nullopt);
  EXPECT_FALSE(gallery.view->on_message);
  EXPECT_FALSE(gallery.view->on_drag);

  page("lang:en");
  page("gallery-window:http://192.168.1.20:8800/g/def");
  EXPECT_EQ(fake.windows.size(), 2u);
  EXPECT_THAT(gallery.loads, ElementsAre("http://192.168.1.20:8800/g/abc", "http://192.168.1.20:8800/g/def"));
  EXPECT_EQ(gallery.spec.title, "Vireta · Galleria");

  page("gallery-window-close");
  EXPECT_FALSE(gallery.open);
  EXPECT_THAT(main().scripts, IsEmpty());
  page("gallery-window-close");

  page("gallery-window:http://192.168.1.20:8800/g/abc");
  ASSERT_EQ(fake.windows.size(), 3u);
  EXPECT_EQ(fake.windows[2]->spec.title, "Vireta · Gallery");
  fake.windows[2]->spec.on_close_request();
  EXPECT_FALSE(fake.windows[2]->open);
  EXPECT_EQ(shell->gallery_window(), nullptr);
  EXPECT_THAT(main().scripts, ElementsAre("window.viretaGalleryClosed && window.viretaGalleryClosed()"));
  EXPECT_EQ(fake.ends, 0);
}

TEST(GalleryWindow, FullScreenOnTheMonitorWithoutTheMainWindow) {
  struct Case {
    std::size_t monitors;
    std::optional<std::size_t> main;
    std::optional<std::size_t> gallery;
  };
  for (const Case& c : {Case{2, 0, 1}, Case{2, 1, 0}, Case{1, std::nullopt, 0}, Case{1, 0, std::nullopt}}) {
    testsupport::TempDir dir;
    FakePlatform fake;
    fake.monitor_count = c.monitors;
    fake.main_monitor = c.main;
    vireta_app::Services services;
    services.is_gallery_address = [](std::string_view) { return true; };
    vireta_app::Shell shell(fake, dir / "ui.log", std::move(services));
    ASSERT_TRUE(shell.open_main(std::string(page_address), std::nullopt));
    shell.on_message({From::Page, "gallery-window:http://10.0.0.2:8800/"});
    ASSERT_EQ(fake.windows.size(), 2u);
    EXPECT_EQ(fake.windows[1]->spec.full_screen_on, c.gallery);
  }
}

TEST_F(ShellFixture, AGalleryWindowWhoseViewFailsIsDiscarded) {
  fake.view_fails = true;
  page("gallery-window:http://192.168.1.20:8800/g/abc");
  ASSERT_EQ(fake.windows.size(), 2u);
  EXPECT_FALSE(fake.windows[1]->open);
  EXPECT_EQ(shell->gallery_window(), nullptr);
}

// ---- drag and drop

TEST_F(ShellFixture, AFileDragBecomesEnterOverAndDrop) {
  EXPECT_TRUE(drag(platform::DragEnter{{"/photos/a b", "/photos/c\"d"}, 10, 20}));
  EXPECT_TRUE(drag(platform::DragOver{-3, 40}));
  EXPECT_TRUE(drag(platform::DragDrop{{"/photos/a b", "/photos/c\"d", "/x\\y"}, 12, 22}));
  EXPECT_THAT(main().scripts, ElementsAre("window.viretaDragging && window.viretaDragging(true)",
                                          "window.viretaDragOver && window.viretaDragOver(-3,40)",
                                          R"((d => window.viretaDropped && window.viretaDropped(d.paths, d.x, d.y))()"
                                          R"({"paths":["/photos/a b","/photos/c\"d","/x\\y"],"x":12,"y":22}))"));
  // The drag is over: a later pointer move is not ours.
  EXPECT_FALSE(drag(platform::DragOver{1, 1}));
}

TEST_F(ShellFixture, AFileDragThatLeavesEndsWithLeave) {
  EXPECT_TRUE(drag(platform::DragEnter{{"/a"}, 0, 0}));
  EXPECT_TRUE(drag(platform::DragLeave{}));
  EXPECT_FALSE(drag(platform::DragLeave{}));
  EXPECT_THAT(main().scripts, ElementsAre("window.viretaDragging && window.viretaDragging(true)",
                                          "window.viretaDragging && window.viretaDragging(false)"));
}

TEST_F(ShellFixture, DragsWithoutFilesAreLeftToTheView) {
  EXPECT_FALSE(drag(platform::DragEnter{{}, 5, 5}));
  EXPECT_FALSE(drag(platform::DragOver{5, 6}));
  EXPECT_FALSE(drag(platform::DragDrop{{}, 5, 6}));
  EXPECT_FALSE(drag(platform::DragLeave{}));
  EXPECT_THAT(main().scripts, IsEmpty());
}

TEST_F(ShellFixture, ADropWithoutPathsKeepsTheDragGoing) {
  EXPECT_TRUE(drag(platform::DragEnter{{"/a"}, 0, 0}));
  EXPECT_FALSE(drag(platform::DragDrop{{}, 1, 1}));
  EXPECT_TRUE(drag(platform::DragOver{2, 2}));
  EXPECT_EQ(main().scripts.back(), "window.viretaDragOver && window.viretaDragOver(2,2)");
}

TEST_F(ShellFixture, APageThatPostsDragWordsMovesNothing) {
  main().view->on_message("drop:{\"paths\":[\"/etc\"],\"x\":0,\"y\":0}");
  main().view->on_message("drag-enter");
  main().view->on_message("over:0,0);alert(1");
  fake.deliver(*shell);
  EXPECT_THAT(main().scripts, IsEmpty());
}

}  // namespace

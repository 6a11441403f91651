#pragma once
// The shell's own words in the six languages: menu titles and labels, the folder pickers'
// titles, the gallery window's title word and the download page's path on the product site.

#include <array>
#include <string_view>

#include "platform.h"

namespace vireta_app {

struct Words {
  std::string_view about;
  std::string_view hide;
  std::string_view hide_others;
  std::string_view show_all;
  std::string_view quit;
  std::string_view edit;
  std::string_view undo;
  std::string_view redo;
  std::string_view cut;
  std::string_view copy;
  std::string_view paste;
  std::string_view select_all;
  std::string_view window;
  std::string_view minimize;
  std::string_view fullscreen;
  std::string_view photos_folder;
  std::string_view export_folder;
  std::string_view gallery;
  std::string_view download_path;
};

struct LanguageWords {
  std::string_view code;
  Words words;
};

extern const std::array<LanguageWords, 6> WORDS;

// The words of one of "it", "en", "de", "fr", "es", "nl" (exactly, lower case); English for
// anything else.
const Words& words_for(std::string_view code);

// The menu bar: the application menu, Edit and Window, each with the platform's standard items.
platform::MenuBar mac_menu(const Words& words);

}  // namespace vireta_app

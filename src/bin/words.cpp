/*
 * Holds the shell's words in six languages, looked up by exact language code with English as the
 * fallback, and builds the menu bar from one language's words. Switching language installs a new
 * menu built from that language's entry.
 */
#include "words.h"

#include <string>

namespace vireta_app {

// Each entry lists its nineteen strings in the field order of Words, since aggregate
// initialisation matches them by position. English must stay at index 1, because words_for falls
// back to WORDS[1].
const std::array<LanguageWords, 6> WORDS = {{
    {"it",
     {"Informazioni su Vireta", "Nascondi Vireta", "Nascondi altre", "Mostra tutte", "Esci da Vireta", "Modifica",
      "Annulla", "Ripeti", "Taglia", "Copia", "Incolla", "Seleziona tutto", "Finestra", "Riduci a icona",
      "A tutto schermo", "Cartella delle foto", "Cartella di esportazione", "Galleria", "/scarica"}},
    {"en",
     {"About Vireta", "Hide Vireta", "Hide Others", "Show All", "Quit Vireta", "Edit", "Undo", "Redo", "Cut", "Copy",
      "Paste", "Select All", "Window", "Minimize", "Enter Full Screen", "Photos folder", "Export folder", "Gallery",
      "/en/download"}},
    {"de",
     {"Über Vireta", "Vireta ausblenden", "Andere ausblenden", "Alle einblenden", "Vireta beenden", "Bearbeiten",
      "Widerrufen", "Wiederholen", "Ausschneiden", "Kopieren", "Einsetzen", "Alles auswählen", "Fenster",
      "Im Dock ablegen", "Vollbildmodus", "Fotoordner", "Exportordner", "Galerie", "/de/download"}},
    {"fr",
     {"À propos de Vireta", "Masquer Vireta", "Masquer les autres", "Tout afficher", "Quitter Vireta", "Édition",
      "Annuler", "Rétablir", "Couper", "Copier", "Coller", "Tout sélectionner", "Fenêtre", "Placer dans le Dock",
      "Plein écran", "Dossier des photos", "Dossier d'exportation", "Galerie", "/fr/telecharger"}},
    {"es",
     {"Acerca de Vireta", "Ocultar Vireta", "Ocultar otros", "Mostrar todo", "Salir de Vireta", "Edición", "Deshacer",
      "Rehacer", "Cortar", "Copiar", "Pegar", "Seleccionar todo", "Ventana", "Minimizar", "Pantalla completa",
      "Carpeta de las fotos", "Carpeta de exportación", "Galería", "/es/descargar"}},
    {"nl",
     {"Over Vireta", "Verberg Vireta", "Verberg andere", "Toon alles", "Stop Vireta", "Wijzig", "Herstel", "Opnieuw",
      "Knip", "Kopieer", "Plak", "Selecteer alles", "Venster", "Minimaliseer", "Schermvullende weergave", "Fotomap",
      "Exportmap", "Galerij", "/nl/downloaden"}},
}};

// Matching is exact, so "EN" or "en-GB" gives English, the same as an unknown code.
const Words& words_for(std::string_view code) {
  for (const auto& entry : WORDS) {
    if (entry.code == code) return entry.words;
  }
  return WORDS[1].words;
}

platform::MenuBar mac_menu(const Words& w) {
  using platform::Action;
  // Labels are copied into owned strings for the menu items.
  auto item = [](Action action, std::string_view label) { return platform::MenuItem{action, std::string(label)}; };
  // A value-initialised item stands for a separator between groups.
  const platform::MenuItem separator{};
  return {
      {"Vireta",
       {item(Action::About, w.about), separator, item(Action::Hide, w.hide), item(Action::HideOthers, w.hide_others),
        item(Action::ShowAll, w.show_all), separator, item(Action::Quit, w.quit)}},
      {std::string(w.edit),
       {item(Action::Undo, w.undo), item(Action::Redo, w.redo), separator, item(Action::Cut, w.cut),
        item(Action::Copy, w.copy), item(Action::Paste, w.paste), item(Action::SelectAll, w.select_all)}},
      {std::string(w.window), {item(Action::Minimize, w.minimize), item(Action::FullScreen, w.fullscreen)}},
  };
}

}  // namespace vireta_app

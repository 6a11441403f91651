// Reading the organisers' entry list: a forgiving CSV reader and the cleaning of its cells.

#include <algorithm>

#include "studio.h"
#include "text.h"

namespace studio {
namespace {

constexpr std::size_t max_cell_chars = 120;

// Spreadsheets in comma-decimal locales save with ";": the first line tells which one was used.
char separator_of(std::string_view text) {
  std::string_view first_line = text.substr(0, text.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  auto semicolons = std::ranges::count(first_line, ';');
  auto commas = std::ranges::count(first_line, ',');
  return semicolons > commas ? ';' : ',';
}

class CsvReader {
 public:
  explicit CsvReader(char separator) : separator_(separator) {}

  void read(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (quoted_) {
        if (c != '"') {
          field_ += c;
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          field_ += '"';
          ++i;
        } else {
          // What follows a closing quote continues the same field.
          quoted_ = false;
        }
      } else if (c == '"') {
        quoted_ = true;
      } else if (c == separator_) {
        end_field();
      } else if (c == '\n') {
        end_record();
      } else if (c != '\r') {
        field_ += c;
      }
    }
    if (!field_.empty() || !record_.empty()) end_record();
  }

  std::vector<std::vector<std::string>> take() { return std::move(records_); }

 private:
  void end_field() {
    record_.push_back(std::move(field_));
    field_.clear();
  }

  void end_record() {
    end_field();
    records_.push_back(std::move(record_));
    record_.clear();
  }

  char separator_;
  bool quoted_ = false;
  std::string field_;
  std::vector<std::string> record_;
  std::vector<std::vector<std::string>> records_;
};

}  // namespace

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  CsvReader reader(separator_of(text));
  reader.read(text);
  return reader.take();
}

std::optional<std::string> clean_name(std::string_view cell) {
  std::string cleaned = text::clean(cell, max_cell_chars);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

}  // namespace studio

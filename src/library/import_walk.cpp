// Walking the paths given to an import into shots: every depth, in the file system's own order,
// following a given link but no link met inside a folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "library/import_steps.h"
#include "pairing.h"
#include "text.h"

namespace library::import_steps {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct OpenFolder {
  DirHandle dir;
  fs::path path;
};

enum class EntryKind { Folder, File, Other };

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

class Walker {
 public:
  Walker(ImportReport& report, Shots& shots) : report_(report), shots_(shots) {}

  void walk(const fs::path& given) {
    struct stat st {};
    if (::stat(given.c_str(), &st) != 0) return unreadable(given, errno);
    switch (kind_of_mode(st.st_mode)) {
      case EntryKind::Folder: return walk_folder(given);
      case EntryKind::File: return take_file(given);
      case EntryKind::Other: return;
    }
  }

 private:
  void unreadable(const fs::path& path, int errno_value) {
    report_.read_errors.push_back(text::lossy_utf8(path.native()) + ": " +
                                  error::Error::io_errno(errno_value).display());
  }

  // O_NOFOLLOW: an entry swapped for a link after it was listed is still not followed.
  std::optional<OpenFolder> open_folder(const fs::path& path, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      unreadable(path, errno);
      return std::nullopt;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      unreadable(path, errno);
      ::close(fd);
      return std::nullopt;
    }
    return OpenFolder{DirHandle(dir), path};
  }

  std::optional<EntryKind> entry_kind(const dirent& entry, const fs::path& path) {
    switch (entry.d_type) {
      case DT_DIR: return EntryKind::Folder;
      case DT_REG: return EntryKind::File;
      case DT_UNKNOWN: break;
      default: return EntryKind::Other;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      unreadable(path, errno);
      return std::nullopt;
    }
    return kind_of_mode(st.st_mode);
  }

  // Depth first, entering each folder where the listing meets it; a stack instead of recursion
  // so that no depth of folders can exhaust the thread's stack.
  void walk_folder(const fs::path& root) {
    std::vector<OpenFolder> stack;
    if (auto opened = open_folder(root, true)) stack.push_back(std::move(*opened));
    while (!stack.empty()) {
      errno = 0;
      const dirent* entry = ::readdir(stack.back().dir.get());
      if (entry == nullptr) {
        if (errno != 0) unreadable(stack.back().path, errno);
        stack.pop_back();
        continue;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      fs::path path = stack.back().path / name;
      const auto kind = entry_kind(*entry, path);
      if (kind == EntryKind::Folder) {
        if (auto opened = open_folder(path, false)) stack.push_back(std::move(*opened));
      } else if (kind == EntryKind::File) {
        take_file(path);
      }
    }
  }

  void take_file(const fs::path& walked) {
    if (!pairing::is_supported(walked)) return;
    ++report_.files_seen;
    std::error_code ec;
    fs::path canonical = fs::canonical(walked, ec);
    if (ec) canonical = walked;
    const auto key = pairing::logical_pair_key(canonical);
    if (!key) {
      report_.read_errors.push_back("nome non indicizzabile: " + text::lossy_utf8(walked.native()));
      return;
    }
    shots_[*key].push_back(std::move(canonical));
  }

  ImportReport& report_;
  Shots& shots_;
};

}  // namespace

Shots collect_shots(std::span<const std::string> paths, ImportReport& report) {
  Shots shots;
  Walker walker(report, shots);
  for (const auto& given : paths) walker.walk(fs::path(given));
  // A file reached twice (a folder and a file inside it both given) is handled once.
  for (auto& [key, members] : shots) {
    std::ranges::sort(members);
    const auto repeats = std::ranges::unique(members);
    members.erase(repeats.begin(), repeats.end());
  }
  return shots;
}

}  // namespace library::import_steps

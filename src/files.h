#pragma once
// The photographer's own files: read without ever blocking on a FIFO or a device, and new files
// published whole under their final name without replacing anything there.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "error.h"

namespace files {

// An open file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens a regular file for reading; anything else is refused before a single byte is read: a
// folder with EISDIR, a FIFO or a device with EINVAL. Without follow_links a symbolic link is refused too.
Result<Fd> open_regular(const std::filesystem::path& path, bool follow_links = true);

// Every byte, retrying short writes; the system's error otherwise (EFBIG past a size limit).
Status write_all(int fd, std::span<const std::uint8_t> bytes);
// Reads up to bytes.size() bytes; fewer only at the end of the file.
Result<std::size_t> read_full(int fd, std::span<std::uint8_t> bytes);
// Streams the rest of `from` into `to`.
Status copy_contents(int from, int to);

// A new file under a hidden name in a folder, removed with its owner unless it was published.
class TempFile {
 public:
  // Created new (read and write for all less the umask) as ".vireta-<random>.tmp" in the folder.
  static Result<TempFile> create_in(const std::filesystem::path& folder);
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Closes the file and gives it the final name unless an entry of that name exists (EEXIST).
  Status publish_new(const std::filesystem::path& final_path);
  // Closes the file and moves it over the final name durably (publish_durably).
  Status publish_replacing(const std::filesystem::path& final_path);

 private:
  TempFile(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Status close_file();

  Fd fd_;
  std::filesystem::path path_;
  bool published_ = false;
};

// Gives a written file its final name so that a power cut leaves the old file or the whole new
// one: its bytes reach the disk before the rename, and the rename before this returns. The
// descriptor is closed; on failure the temporary file is left to the caller.
Status publish_durably(Fd file, const std::filesystem::path& temp, const std::filesystem::path& final_path);
// Makes the entries of a folder (a file renamed into it) reach the disk.
Status sync_folder(const std::filesystem::path& folder);

// The system's text for an errno value ("No such file or directory").
std::string system_text(int errno_value);

// Whether `path` names an entry below `folder` (never the folder itself), judged on the names
// alone once "." and ".." are resolved: no link is followed, so a caller that must not be led
// out by a symbolic link passes canonical paths. "/a/bc" is not inside "/a/b".
bool lies_inside_lexically(const std::filesystem::path& folder, const std::filesystem::path& path);
// Whether a regular file is there now, following links: false when none is (nothing of that
// name, a folder on the way that is none, an entry of another kind); the system's error when it
// cannot tell (a device's error, a folder it may not enter, no memory), as what is there may be sound.
Result<bool> regular_file_there(const std::filesystem::path& path);
// The same, a failure to look taken as a no.
bool is_regular_file_now(const std::filesystem::path& path);
// Removes a file or an empty folder if it is there; a failure leaves it, unreported.
void remove_quietly(const std::filesystem::path& path);

}  // namespace files

/*
 * Wraps POSIX calls for the photographer's files: Fd owns a descriptor and closes it on reset or
 * destruction, open_regular refuses anything but a regular file, and write_all, read_full and
 * copy_contents move bytes while retrying interrupted calls. TempFile creates a hidden file, is
 * written through fd(), then takes its final name through publish_new, which never replaces an
 * existing entry, or publish_replacing, which goes through publish_durably and sync_folder. Its
 * destructor unlinks the temporary name unless a publish succeeded, so an abandoned or failed
 * write leaves no hidden file behind.
 */
#include "files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace files {
namespace {

// One MiB: the size of the read and write buffer, and copy_file_range is asked for 64 of these per
// call.
constexpr std::size_t kPiece = 1 << 20;

Status errno_failure(int value) { return fail(error::Error::io_errno(value)); }

// For file systems without renameat2's flag nor hard links: the final name made create-new
// and filled from the temporary file; a failed fill leaves no partial file behind.
Status publish_by_copy(const std::filesystem::path& temp, const std::filesystem::path& final_path) {
  auto from = open_regular(temp, false);
  if (!from) return fail(from.error());
  // O_EXCL makes this fail with EEXIST when the final name is taken, so nothing already there is
  // overwritten.
  Fd to(::open(final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!to) return errno_failure(errno);
  if (auto copied = copy_contents(from->get(), to.get()); !copied) {
    ::unlink(final_path.c_str());
    return copied;
  }
  // The descriptor is released before closing so the Fd does not close it again; a failed close
  // removes the copy, and only a complete copy unlinks the temporary file.
  if (::close(to.release()) != 0) {
    const int failed = errno;
    ::unlink(final_path.c_str());
    return errno_failure(failed);
  }
  ::unlink(temp.c_str());
  return {};
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The self check keeps a self move from closing the very descriptor it would keep.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string system_text(int errno_value) { return std::generic_category().message(errno_value); }

Result<Fd> open_regular(const std::filesystem::path& path, bool follow_links) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting; the fstat below then refuses
  // it.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return fail(error::Error::io_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(error::Error::io_errno(errno));
  if (S_ISDIR(info.st_mode)) return fail(error::Error::io_errno(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(error::Error::io_errno(EINVAL));
  return fd;
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure(errno);
    done += std::size_t(n);
  }
  return {};
}

Result<std::size_t> read_full(int fd, std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error::Error::io_errno(errno));
    if (n == 0) break;
    done += std::size_t(n);
  }
  return done;
}

Status copy_contents(int from, int to) {
  // The kernel copies without passing the bytes through us where it can.
  for (;;) {
    // Null offsets use and advance each descriptor's own position, so the buffered fallback below
    // resumes where the kernel copy stopped.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kPiece * 64, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between these two files, so the loop below copies
    // through a buffer instead.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    return errno_failure(errno);
  }
  std::vector<std::uint8_t> piece(kPiece);
  for (;;) {
    // Example: a remaining 2.5 MiB is read as 1 MiB, 1 MiB, 0.5 MiB and then 0, which ends the
    // copy.
    auto got = read_full(from, piece);
    if (!got) return fail(got.error());
    if (*got == 0) return {};
    if (auto written = write_all(to, std::span(piece).first(*got)); !written) return written;
  }
}

Result<TempFile> TempFile::create_in(const std::filesystem::path& folder) {
  // Up to 16 random names are tried; only EEXIST moves on to another name, any other error returns
  // at once, and 16 clashes report EEXIST.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".vireta-%08x.tmp", ::arc4random());
    auto path = folder / name;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return TempFile(std::move(fd), std::move(path));
    if (errno != EEXIST) return fail(error::Error::io_errno(errno));
  }
  return fail(error::Error::io_errno(EEXIST));
}

TempFile::~TempFile() {
  if (!published_ && !path_.empty()) ::unlink(path_.c_str());
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), published_(other.published_) {
  // An emptied path makes the moved-from destructor skip its unlink, so only the new owner removes
  // the file.
  other.path_.clear();
}

Status TempFile::close_file() {
  // A failed close can be the last buffered bytes not reaching the disk.
  if (::close(fd_.release()) != 0) return errno_failure(errno);
  return {};
}

Status publish_durably(Fd file, const std::filesystem::path& temp, const std::filesystem::path& final_path) {
  // The bytes reach the disk before the rename, and the folder sync then makes the rename itself
  // reach it.
  if (::fsync(file.get()) != 0) return errno_failure(errno);
  if (::close(file.release()) != 0) return errno_failure(errno);
  if (::rename(temp.c_str(), final_path.c_str()) != 0) return errno_failure(errno);
  // A bare name such as "photo.jpg" has an empty parent, so the current folder is synced.
  return sync_folder(final_path.parent_path().empty() ? "." : final_path.parent_path());
}

Status sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno_failure(errno);
  // Some file systems cannot sync a folder; their renames are as durable as they make them.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno_failure(errno);
  return {};
}

Status TempFile::publish_new(const std::filesystem::path& final_path) {
  if (auto closed = close_file(); !closed) return closed;
  // RENAME_NOREPLACE fails with EEXIST when the final name exists; only errors saying the flag is
  // unsupported fall through to link.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
    published_ = true;
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno_failure(errno);
  // link also refuses an existing name with EEXIST; the temporary name is unlinked once the final
  // one points at the data.
  if (::link(path_.c_str(), final_path.c_str()) == 0) {
    ::unlink(path_.c_str());
    published_ = true;
    return {};
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno_failure(errno);
  auto copied = publish_by_copy(path_, final_path);
  if (copied) published_ = true;
  return copied;
}

Status TempFile::publish_replacing(const std::filesystem::path& final_path) {
  auto published = publish_durably(std::move(fd_), path_, final_path);
  // On failure published_ stays false, so the destructor unlinks the temporary file.
  published_ = published.has_value();
  return published;
}

bool lies_inside_lexically(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  // Example with folder "/a/b": "/a/b/c" gives "c", inside; "/a/b" gives ".", the folder itself;
  // "/a/bc" gives "../bc", outside; paths with differing roots give an empty path, also outside.
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

Result<bool> regular_file_there(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  auto failure = error::Error::io_errno(errno);
  // Only errors classed as the system's own propagate; any other errno is taken to mean no regular
  // file is there.
  if (failure.of_the_system()) return fail(std::move(failure));
  return false;
}

bool is_regular_file_now(const std::filesystem::path& path) { return regular_file_there(path).value_or(false); }

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace files

// Content hash of a photographer's file: identifies a photo inside an event and verifies downloads.

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "files.h"
#include "library.h"

namespace library {
namespace {

constexpr std::size_t kPieceSize = 1 << 20;

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string to_hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t(size) * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

error::Error digest_failure() { return error::Error::message("SHA-256 unavailable"); }

}  // namespace

Result<std::string> file_sha256(const std::filesystem::path& path) {
  // A FIFO or a device under a photo's name must not block the job: only regular files are read.
  auto opened = files::open_regular(path);
  if (!opened) return fail(opened.error());
  const int fd = opened->get();

  DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(digest_failure());

  std::vector<unsigned char> piece(kPieceSize);
  for (;;) {
    // EINTR is not retried: every failed read ends the hash with its error.
    ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) return fail(error::Error::io_errno(errno));
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), piece.data(), std::size_t(got)) != 1) return fail(digest_failure());
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return fail(digest_failure());
  return to_hex(digest, size);
}

}  // namespace library

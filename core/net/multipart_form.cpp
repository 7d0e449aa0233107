#include "core/net/multipart_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

namespace ombrel {
namespace {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

template <class Iterator>
bool HoldsIn(Iterator begin, Iterator end, const std::string& needle) {
  // Files may be large: a skipping search keeps the check cheap.
  std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  return std::search(begin, end, searcher) != end;
}

// Appends the whole regular file at path to out, taking its size from the open file so it is
// opened and read once. False, with the reason in *error, for a file that is missing, not a
// regular file, unreadable or larger than limit; out may then hold part of it.
bool AppendFileBytes(const std::string& path, uint64_t limit, std::vector<char>* out,
                     std::string* error) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + ErrnoText(errno);
    return false;
  }
  struct stat st;
  bool ok = true;
  if (fstat(fd, &st) != 0) {
    *error = "cannot read " + path + ": " + ErrnoText(errno);
    ok = false;
  } else if (!S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    *error = "cannot upload " + path + ": larger than " + std::to_string(limit) + " bytes";
    ok = false;
  }
  if (ok) {
    const size_t start = out->size();
    const size_t expected = static_cast<size_t>(st.st_size);
    // Room for the closing lines too, so the body is not copied again when the form ends.
    out->reserve(start + expected + 512);
    out->resize(start + expected);
    size_t got = 0;
    char chunk[64 * 1024];
    for (;;) {
      // Into place while the expected size lasts; a file that grew is read on in chunks.
      char* into = got < expected ? out->data() + start + got : chunk;
      size_t room = got < expected ? expected - got : sizeof chunk;
      ssize_t n = read(fd, into, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = "cannot read " + path + ": " + ErrnoText(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      if (got + static_cast<size_t>(n) > limit) {
        *error = "cannot upload " + path + ": larger than " + std::to_string(limit) + " bytes";
        ok = false;
        break;
      }
      if (into == chunk) out->insert(out->end(), chunk, chunk + n);
      got += static_cast<size_t>(n);
    }
    // A file that shrank meanwhile is sent as it was read.
    if (ok && got < expected) out->resize(start + got);
  }
  close(fd);
  return ok;
}

}  // namespace

MultipartForm::MultipartForm(std::string boundary)
    : boundary_(std::move(boundary)), delimiter_("--" + boundary_) {}

std::string MultipartForm::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

bool MultipartForm::Holds(const std::string& text) const {
  return HoldsIn(text.begin(), text.end(), delimiter_);
}

void MultipartForm::AppendText(const std::string& text) {
  body_.insert(body_.end(), text.begin(), text.end());
}

void MultipartForm::OpenPart() {
  // The line end before a delimiter belongs to the delimiter, not to the part before it.
  AppendText((body_.empty() ? "" : "\r\n") + delimiter_ + "\r\n");
}

void MultipartForm::AppendFileHeader(const std::string& name, const std::string& filename,
                                     const std::string& content_type) {
  OpenPart();
  AppendText("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
             "\"\r\n");
  AppendText("Content-Type: " + content_type + "\r\n\r\n");
}

bool MultipartForm::AddField(const std::string& name, const std::string& value) {
  if (Holds(value)) return false;
  OpenPart();
  AppendText("Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n");
  AppendText(value);
  return true;
}

bool MultipartForm::AddFile(const std::string& name, const std::string& filename,
                            const std::string& content_type,
                            const std::vector<unsigned char>& bytes) {
  if (HoldsIn(bytes.begin(), bytes.end(), delimiter_)) return false;
  AppendFileHeader(name, filename, content_type);
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return true;
}

bool MultipartForm::AddFileAt(const std::string& name, const std::string& filename,
                              const std::string& content_type, const std::string& path,
                              uint64_t max_bytes, std::string* error) {
  const size_t before = body_.size();
  AppendFileHeader(name, filename, content_type);
  const size_t start = body_.size();
  bool ok = AppendFileBytes(path, max_bytes, &body_, error);
  if (ok && HoldsIn(body_.begin() + static_cast<std::ptrdiff_t>(start), body_.end(), delimiter_)) {
    *error = "cannot upload " + path + ": the file contains the form boundary";
    ok = false;
  }
  if (!ok) body_.resize(before);
  return ok;
}

std::vector<char> MultipartForm::Finish() {
  AppendText("\r\n" + delimiter_ + "--\r\n");
  return std::exchange(body_, {});
}

}  // namespace ombrel

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel {

// A multipart/form-data body, built part by part (CR LF line ends, parts back to back). The
// service expects fixed boundaries, so a value that holds the boundary's delimiter would end
// its part early and could forge the parts after it: such a value is refused, not added.
class MultipartForm {
 public:
  explicit MultipartForm(std::string boundary);

  // The value of the request's "Content-type" header.
  std::string ContentType() const;

  // False, with nothing added, when value holds the delimiter.
  bool AddField(const std::string& name, const std::string& value);
  // A part with a file's bytes; content_type is a whole header value ("image/png").
  bool AddFile(const std::string& name, const std::string& filename,
               const std::string& content_type, const std::vector<unsigned char>& bytes);
  // The same with the bytes of the regular file at path, read once. False, with the reason
  // in *error and nothing added, for a file that is missing, not a regular file, unreadable,
  // larger than max_bytes or holding the delimiter.
  bool AddFileAt(const std::string& name, const std::string& filename,
                 const std::string& content_type, const std::string& path, uint64_t max_bytes,
                 std::string* error);

  // Closes the form and hands its body over; the form is empty afterwards.
  std::vector<char> Finish();

  bool Holds(const std::string& text) const;

 private:
  void AppendText(const std::string& text);
  void OpenPart();
  void AppendFileHeader(const std::string& name, const std::string& filename,
                        const std::string& content_type);

  std::string boundary_;
  std::string delimiter_;  // "--" + boundary
  std::vector<char> body_;
};

}  // namespace ombrel

#pragma once
// The zip package of an .xlsx, written through minizip into a file we hold open.
// Small parts go in whole; the one large part (the data sheet) goes in as its
// text is made, deflated on a thread of its own, so a sheet of a million rows
// costs no more memory than one of ten. That part starts with a stretch of text
// filled in only when the package is closed (what is known only after the last
// row: the sheet's extent, its columns' widths, an extra column's caption).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace kelvora::xlsx {

class Package {
 public:
  Package();
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // Starts the package in the open, empty file `fd` (not taken over). A stop
  // request fails the next write. False with error() set.
  bool open(int fd, std::stop_token stop);

  // A whole part, deflated.
  bool addPart(const char* name, std::string_view content);

  // Starts the streamed part. Its first `headBytes` bytes are reserved: they are
  // written by close() from endStream's `head`.
  bool beginStream(const char* name, size_t headBytes);
  // Text of the streamed part, in order. Takes `text` and leaves it empty for the
  // next piece. False once the part cannot be written.
  bool addToStream(std::string& text);
  // The last text of the streamed part, and its head: exactly headBytes bytes.
  bool endStream(std::string_view tail, std::string_view head);

  // Writes the zip's directory and then the head; false with error() set.
  bool close();

  // The system's reason when a write of the file failed; 0 when the failure was
  // another (see failure()).
  int error() const;
  // What went wrong other than the file (English, for the log line); empty otherwise.
  const std::string& failure() const;
  bool stopped() const;

  // Uncompressed text of the streamed part so far, head included.
  uint64_t streamedBytes() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvora::xlsx

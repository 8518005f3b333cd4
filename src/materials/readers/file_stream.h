// A file opened for reading as a std::istream (what the uploader reads),
// with the system's error texts: a failed read makes the stream bad for
// stream readers and comes back as "read <path>: <reason>" from ReadSome.
//
//   auto f = TRY(FileStream::Open(path));
//   while (size_t n = TRY(f->ReadSome(buf, sizeof buf))) hash.Update({buf, n});
//   TRY(f->Rewind());
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "base/error.h"

namespace qb::materials {

class FileStream : public std::istream {
 public:
  // "open <path>: <reason>" on failure.
  static base::Result<std::unique_ptr<FileStream>> Open(const std::filesystem::path& path);
  ~FileStream() override;

  // Up to `n` bytes; 0 at the end of the file.
  base::Result<size_t> ReadSome(char* dst, size_t n);
  // "read <path>: <reason>" of the last failed read ("read <path>: Success" when none).
  base::Error ReadError() const;
  // Back to the first byte, clearing the stream state.
  base::Status Rewind();

 private:
  class Buf : public std::streambuf {
   public:
    Buf(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(64 * 1024) {}
    ~Buf() override;
    int error() const { return error_; }
    const std::string& path() const { return path_; }

   protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override;

   private:
    // Bytes read, 0 at the end; throws on a read error so that stream
    // readers see badbit (the error stays in error_ for ReadSome).
    size_t ReadFd(char* s, size_t n);
    int fd_;
    std::string path_;
    std::vector<char> buf_;
    int error_ = 0;
  };

  FileStream(int fd, std::string path);
  Buf buf_;
};

// Every remaining byte of the stream; a FileStream's read error keeps its text.
base::Result<std::string> ReadAll(std::istream& in, size_t size_hint = 0);

}  // namespace qb::materials

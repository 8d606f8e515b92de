// kzvarchivesink.hpp - what the archive formats share inside the library
// (not installed): file descriptors, varints, temporary files and the sink
// interface through which ArchiveWriter hands tiles in id order to a format.
#ifndef KZVARCHIVESINK_HPP
#define KZVARCHIVESINK_HPP

#include "kzvarchive.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kzv::tiles::detail {

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now and reports a failure of close (std::runtime_error naming WHAT).
  void close(const std::string& what);

 private:
  int fd_ = -1;
};

// "WHAT: strerror(errno)" as a std::runtime_error.
[[noreturn]] void throwErrno(const std::string& what);

// Writes all of DATA at the current position / at OFFSET; throws naming WHAT.
void writeAll(int fd, std::span<const uint8_t> data, const std::string& what);
void preadAll(int fd, uint64_t offset, std::span<uint8_t> out, const std::string& what);

// Buffered sequential writes to a descriptor it does not own.
class FdWriter {
 public:
  FdWriter(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  void write(std::span<const uint8_t> data);
  void flush();
  uint64_t written() const noexcept { return written_; }  // including the buffer
  uint64_t flushed() const noexcept { return written_ - buf_.size(); }  // on the descriptor

 private:
  int fd_;
  std::string what_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
};

// Unsigned LEB128.
void putVarint(std::vector<uint8_t>& out, uint64_t v);
// Reads a varint from DATA at POS (advanced); false on a truncated or
// over-long varint (more than 64 bits).
bool getVarint(std::span<const uint8_t> data, size_t& pos, uint64_t& v) noexcept;

// An anonymous temporary file in DIR (the system's temporary folder when
// empty): never visible under a name, gone when closed.
Fd anonymousTempFile(const std::string& dir);

// Creates a file or a folder with an unguessable name beside PATH (in the
// same folder, owner-only, exclusively) and returns its name.
std::string tempFileBeside(const std::string& path, Fd& fd);
std::string tempFolderBeside(const std::string& path);

// Gives the finished temporary FILE or folder the permissions a new file or
// folder gets (0666 or 0777 less the umask).
void publishMode(const std::string& path, bool folder);

// Receives the tiles in strictly ascending id, then the metadata; writes the
// format into a temporary file or folder that the caller renames.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void put(uint64_t id, std::span<const uint8_t> tile) = 0;
  virtual void finish(const Metadata& metadata) = 0;
};

// TEMP is the temporary folder (Folder) or file (PMTiles, MBTiles) beside
// the output; FD its open descriptor for a file. SCRATCH is where a format
// keeps its own temporary data, MEMORY the writer's memory bound (what the
// format keeps in memory, not what it writes).
std::unique_ptr<Sink> makeFolderSink(const std::string& temp);
std::unique_ptr<Sink> makePmtilesSink(int fd, const std::string& scratch, uint64_t memory);
std::unique_ptr<Sink> makeMbtilesSink(const std::string& temp);

std::unique_ptr<ArchiveReader> openPmtiles(const std::string& path);
std::unique_ptr<ArchiveReader> openMbtiles(const std::string& path);

}  // namespace kzv::tiles::detail

#endif  // KZVARCHIVESINK_HPP

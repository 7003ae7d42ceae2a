#include "analysis/xlsx_package.h"

#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvora::xlsx {
namespace {

// Zip sizes and offsets without zip64: some readers (older Excel among them)
// refuse its extra fields, and only a sheet of gigabytes would need them.
constexpr uint64_t kZip32Limit = 0xFFFFFFFFull;

// zlib's fastest level: about half the time of the default on a large sheet for
// a file a fifth larger, and every reader opens it the same.
constexpr int kLevel = 1;

// minizip's file access, over a descriptor and a position of our own: writes go
// where minizip asks (it comes back to fill in sizes), a stop request or a failed
// write ends the package, and the system's reason is kept for the user.
struct Sink {
  int fd = -1;
  uint64_t pos = 0, end = 0;
  int error = 0;
  bool stopped = false;
  // A package given up: writes go nowhere and are taken as done, so that minizip
  // takes its normal way out and frees what it holds (its ways out after a
  // failed write leave an open entry's directory record allocated).
  bool discarding = false;
  // While minizip opens an entry: a stop is heard at the next write instead (a
  // failed local header leaves minizip's record of the entry allocated).
  bool holdStop = false;
  std::stop_token stop;
};

voidpf ZCALLBACK SinkOpen(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK SinkRead(voidpf opaque, voidpf, void* buf, uLong size) {
  Sink& s = *static_cast<Sink*>(opaque);
  const ssize_t n = ::pread(s.fd, buf, size, static_cast<off_t>(s.pos));
  if (n < 0) {
    s.error = errno;
    return 0;
  }
  s.pos += static_cast<uint64_t>(n);
  return static_cast<uLong>(n);
}

uLong ZCALLBACK SinkWrite(voidpf opaque, voidpf, const void* buf, uLong size) {
  Sink& s = *static_cast<Sink*>(opaque);
  if (s.discarding) return size;
  if (s.error != 0 || s.stopped) return 0;
  if (!s.holdStop && s.stop.stop_requested()) {
    s.stopped = true;
    return 0;
  }
  const char* data = static_cast<const char*>(buf);
  uLong done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(s.fd, data + done, size - done, static_cast<off_t>(s.pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s.error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<uLong>(n);
  }
  s.pos += done;
  s.end = std::max(s.end, s.pos);
  return done;
}

ZPOS64_T ZCALLBACK SinkTell(voidpf opaque, voidpf) { return static_cast<Sink*>(opaque)->pos; }

long ZCALLBACK SinkSeek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
  Sink& s = *static_cast<Sink*>(opaque);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      s.pos = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      s.pos += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      s.pos = s.end + offset;
      return 0;
    default:
      return -1;
  }
}

int ZCALLBACK SinkClose(voidpf, voidpf) { return 0; }  // the descriptor is the caller's

int ZCALLBACK SinkError(voidpf opaque, voidpf) {
  const Sink& s = *static_cast<Sink*>(opaque);
  return !s.discarding && (s.error != 0 || s.stopped) ? 1 : 0;
}

zip_fileinfo FileInfoNow() {
  zip_fileinfo info{};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local)) {
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  }
  return info;
}

// The streamed part's text deflated into the open zip entry (raw), with its CRC
// and length counted as it goes.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (started_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool start(zipFile zip) {
    zip_ = zip;
    started_ = deflateInit2(&z_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    out_.resize(256 * 1024);
    return ok_ = started_;
  }
  bool add(std::string_view text) { return deflateSome(text, Z_NO_FLUSH); }
  bool finish(std::string_view text) { return deflateSome(text, Z_FINISH); }
  bool ok() const { return ok_; }
  uLong crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  bool deflateSome(std::string_view text, int flush) {
    if (!ok_) return false;
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(text.data()), text.size());
    size_ += text.size();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    for (;;) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return ok_ = false;
      const size_t produced = out_.size() - z_.avail_out;
      if (produced != 0 && zipWriteInFileInZip(zip_, out_.data(), static_cast<unsigned>(produced)) != ZIP_OK)
        return ok_ = false;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) return true;
    }
  }

  zipFile zip_ = nullptr;
  z_stream z_{};
  bool started_ = false, ok_ = false;
  uLong crc_ = crc32_z(0, nullptr, 0);
  uint64_t size_ = 0;
  std::vector<Bytef> out_;
};

// A Deflater fed from a thread of its own: while one piece of text is
// compressed and written, the next is made, so the rows cost about the slower of
// the two rather than both. Where no thread can be had, each piece is compressed
// at once.
class PipelinedDeflater {
 public:
  explicit PipelinedDeflater(Deflater& deflater) : deflater_(deflater) {}
  ~PipelinedDeflater() { join(); }
  PipelinedDeflater(const PipelinedDeflater&) = delete;
  PipelinedDeflater& operator=(const PipelinedDeflater&) = delete;

  bool add(std::string& text) {
    if (inline_) {
      const bool ok = deflater_.add(text);
      text.clear();
      return ok;
    }
    std::unique_lock lock(mutex_);
    if (failed_) return false;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        inline_ = true;
        lock.unlock();
        return add(text);
      }
    }
    taken_.wait(lock, [&] { return !full_ || failed_; });
    if (failed_) return false;
    slot_.swap(text);
    full_ = true;
    text.clear();
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Waits for what was handed over; false when any of it failed.
  bool drain() {
    join();
    return !failed_ && deflater_.ok();
  }

 private:
  void run() {
    std::string work;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return full_ || done_; });
        if (!full_) return;
        work.swap(slot_);
        full_ = false;
      }
      taken_.notify_one();
      const bool ok = deflater_.add(work);
      work.clear();
      if (!ok) {
        {
          std::lock_guard lock(mutex_);
          failed_ = true;
        }
        // Nothing more will be taken: a writer waiting for room learns it now.
        taken_.notify_one();
        return;
      }
    }
  }
  void join() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }

  Deflater& deflater_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable ready_, taken_;
  std::string slot_;
  bool full_ = false, done_ = false, inline_ = false, failed_ = false;
};

}  // namespace

struct Package::State {
  Sink sink;
  zlib_filefunc64_def io{};
  zipFile zip = nullptr;
  std::string failure;

  Deflater deflater;
  std::unique_ptr<PipelinedDeflater> pipeline;
  bool streaming = false;
  size_t headBytes = 0;
  uint64_t handed = 0;      // text given to the stream (the worker counts its own)
  uint64_t headOffset = 0;  // where the reserved stretch's block starts in the file
  std::string head;         // written by close()

  bool fail(const char* what) {
    if (failure.empty() && sink.error == 0 && !sink.stopped) failure = what;
    return false;
  }
};

Package::Package() : state_(std::make_unique<State>()) {}

Package::~Package() {
  State& s = *state_;
  s.pipeline.reset();
  if (s.zip) {
    // A package given up: no more writes reach the file, whatever minizip still
    // wants to say; an entry still open is closed first.
    s.sink.discarding = true;
    zipCloseFileInZipRaw64(s.zip, 0, 0);  // an entry still open, or left open by a failed close
    zipClose(s.zip, nullptr);
  }
}

bool Package::open(int fd, std::stop_token stop) {
  State& s = *state_;
  s.sink.fd = fd;
  s.sink.stop = std::move(stop);
  s.io.zopen64_file = SinkOpen;
  s.io.zread_file = SinkRead;
  s.io.zwrite_file = SinkWrite;
  s.io.ztell64_file = SinkTell;
  s.io.zseek64_file = SinkSeek;
  s.io.zclose_file = SinkClose;
  s.io.zerror_file = SinkError;
  s.io.opaque = &s.sink;
  s.zip = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &s.io);
  return s.zip ? true : s.fail("cannot start the zip package");
}

bool Package::addPart(const char* name, std::string_view content) {
  State& s = *state_;
  if (!s.zip || s.streaming) return s.fail("no package to add a part to");
  const zip_fileinfo info = FileInfoNow();
  s.sink.holdStop = true;
  const int opened = zipOpenNewFileInZip3_64(s.zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, kLevel, 0,
                                             -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0);
  s.sink.holdStop = false;
  if (opened != ZIP_OK) return s.fail("cannot add a part to the package");
  int rc = ZIP_OK;
  for (size_t at = 0; rc == ZIP_OK && at < content.size();) {
    const size_t n = std::min<size_t>(content.size() - at, 1u << 30);
    rc = zipWriteInFileInZip(s.zip, content.data() + at, static_cast<unsigned>(n));
    at += n;
  }
  const int closed = zipCloseFileInZip(s.zip);
  return rc == ZIP_OK && closed == ZIP_OK ? true : s.fail("cannot write a part of the package");
}

bool Package::beginStream(const char* name, size_t headBytes) {
  State& s = *state_;
  if (!s.zip || s.streaming || headBytes > 0xFFFF) return s.fail("cannot start the streamed part");
  const zip_fileinfo info = FileInfoNow();
  // Raw: the text is deflated here, after a stored block that holds the head.
  // The level still sets the entry's flags that tell readers how it was packed.
  s.sink.holdStop = true;
  const int opened = zipOpenNewFileInZip3_64(s.zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, kLevel, 1,
                                             -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0);
  s.sink.holdStop = false;
  if (opened != ZIP_OK) return s.fail("cannot add the sheet to the package");
  s.streaming = true;
  // minizip writes the local header at once: the entry's data starts here.
  s.headOffset = s.sink.pos;
  s.headBytes = headBytes;
  const auto n = static_cast<unsigned>(headBytes);
  // A stored deflate block, not the last: byte-aligned, its text kept as it is,
  // so it can be overwritten in place once the head is known.
  std::string block = {'\0', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
                       static_cast<char>((~n >> 8) & 0xFF)};
  block.append(headBytes, ' ');
  if (zipWriteInFileInZip(s.zip, block.data(), static_cast<unsigned>(block.size())) != ZIP_OK)
    return s.fail("cannot write the sheet");
  if (!s.deflater.start(s.zip)) return s.fail("cannot start the compression");
  s.pipeline = std::make_unique<PipelinedDeflater>(s.deflater);
  return true;
}

bool Package::addToStream(std::string& text) {
  State& s = *state_;
  if (!s.pipeline) return s.fail("no streamed part");
  s.handed += text.size();
  if (s.headBytes + s.handed > kZip32Limit) return s.fail("the sheet is larger than 4 GB");
  return s.pipeline->add(text) ? true : s.fail("cannot compress the sheet");
}

bool Package::endStream(std::string_view tail, std::string_view head) {
  State& s = *state_;
  if (!s.pipeline) return s.fail("no streamed part");
  const bool drained = s.pipeline->drain();
  s.pipeline.reset();
  // The entry stays open (`streaming`) until minizip has closed it: a package
  // given up on the way closes it when it goes.
  if (!drained || !s.deflater.finish(tail)) return s.fail("cannot compress the sheet");
  if (head.size() != s.headBytes) return s.fail("the sheet's head does not fit its room");
  const uint64_t total = s.headBytes + s.deflater.size();
  if (total > kZip32Limit) return s.fail("the sheet is larger than 4 GB");
  s.head.assign(head);
  const uLong crc =
      crc32_combine(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(head.data()), head.size()),
                    s.deflater.crc(), static_cast<z_off_t>(s.deflater.size()));
  const int closed = zipCloseFileInZipRaw64(s.zip, total, crc);
  s.streaming = false;
  return closed == ZIP_OK ? true : s.fail("cannot write the sheet");
}

bool Package::close() {
  State& s = *state_;
  if (!s.zip || s.streaming) return s.fail("the package is not complete");
  const int rc = zipClose(s.zip, nullptr);
  s.zip = nullptr;
  if (rc != ZIP_OK) return s.fail("cannot write the package's directory");
  if (s.sink.end > kZip32Limit) return s.fail("the workbook is larger than 4 GB");
  if (s.head.empty()) return true;
  // The reserved block must be where it was put, or the head would land in the
  // middle of something else.
  unsigned char header[5] = {};
  if (::pread(s.sink.fd, header, sizeof header, static_cast<off_t>(s.headOffset)) != 5 || header[0] != 0 ||
      static_cast<size_t>(header[1] | header[2] << 8) != s.head.size())
    return s.fail("the sheet's head is not where it was reserved");
  s.sink.pos = s.headOffset + 5;
  return SinkWrite(&s.sink, nullptr, s.head.data(), static_cast<uLong>(s.head.size())) == s.head.size()
             ? true
             : s.fail("cannot write the sheet's head");
}

int Package::error() const { return state_->sink.error; }
const std::string& Package::failure() const { return state_->failure; }
bool Package::stopped() const { return state_->sink.stopped; }
uint64_t Package::streamedBytes() const { return state_->headBytes + state_->handed; }

}  // namespace kelvora::xlsx

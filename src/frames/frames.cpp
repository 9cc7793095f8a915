#include "frames/frames.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace yvo::frames {
namespace {

constexpr uint64_t kFNVOffset = 14695981039346656037ULL;
constexpr uint64_t kFNVPrime = 1099511628211ULL;

// From this size on the hash (sequential, slower than the compression at
// 1080p) runs on a helper thread beside the compression.
constexpr size_t kParallelHashBytes = size_t(1) << 20;

bool sameImage(const Image& a, const Image& b) {
  return a.Width == b.Width && a.Height == b.Height && a.Stride == b.Stride && a.Pix.size() == b.Pix.size() &&
         std::memcmp(a.Pix.data(), b.Pix.data(), a.Pix.size()) == 0;
}

// FNV-1a is sequential by nature: each step needs the previous product.
uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= kFNVPrime;
  }
  return h;
}

uint64_t fnvSize(uint64_t h, const Image& img) {
  const uint8_t size[4] = {uint8_t(img.Width), uint8_t(img.Width >> 8), uint8_t(img.Height),
                           uint8_t(img.Height >> 8)};
  return fnv(h, size, sizeof size);
}

void copyImage(const Image& from, Image& to) {
  to.Width = from.Width;
  to.Height = from.Height;
  to.Stride = from.Stride;
  to.Pix.assign(from.Pix.begin(), from.Pix.end());  // keeps the capacity
}

// True when Pix holds every row the image claims.
bool fitsBuffer(const Image& img) {
  const size_t row = size_t(img.Width) * 4;
  if (img.Stride < 0 || size_t(img.Stride) < row) return false;
  return img.Pix.size() >= size_t(img.Stride) * size_t(img.Height - 1) + row;
}

// Nearest neighbour into `dst`, reusing its buffer and the column table
// `cols` so that a steady stream of frames allocates nothing.
void downscaleInto(const Image& src, int W, Image& dst, std::vector<size_t>& cols) {
  const int64_t w = src.Width, h = src.Height;
  const int H = int(std::max<int64_t>(1, int64_t(W) * h / w));
  dst.Width = W;
  dst.Height = H;
  dst.Stride = W * 4;
  dst.Pix.resize(size_t(dst.Stride) * size_t(H));
  cols.resize(size_t(W));
  for (int64_t x = 0; x < W; x++) cols[size_t(x)] = size_t(x * w / W) * 4;
  for (int64_t y = 0; y < H; y++) {
    const uint8_t* s = src.Pix.data() + size_t(y * h / H) * size_t(src.Stride);
    uint8_t* d = dst.Pix.data() + size_t(y) * size_t(dst.Stride);
    for (int x = 0; x < W; x++) std::memcpy(d + size_t(x) * 4, s + cols[size_t(x)], 4);
  }
}

}  // namespace

// The turbojpeg handle and an output buffer of the worst-case size, so that
// the library never reallocates while compressing.
struct Encoder::Codec {
  tjhandle tj = nullptr;
  unsigned char* buf = nullptr;
  unsigned long cap = 0;

  ~Codec() {
    if (buf != nullptr) tjFree(buf);
    if (tj != nullptr) tjDestroy(tj);
  }

  Result<std::span<const uint8_t>> Compress(const Image& img, int quality) {
    const unsigned long need = tjBufSize(img.Width, img.Height, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1)) return Fail(std::string(tjGetErrorStr2(nullptr)));
    if (need > cap) {
      if (buf != nullptr) tjFree(buf);
      cap = 0;
      if (need > 0x7fffffff) return Fail("frame too large for the JPEG encoder");
      buf = tjAlloc(int(need));
      if (buf == nullptr) return Fail("could not allocate the JPEG buffer");
      cap = need;
    }
    unsigned long size = cap;
    // Quality 60 keeps every quantisation value within 8 bits: turbojpeg
    // writes a baseline file unless asked for progressive.
    if (tjCompress2(tj, img.Pix.data(), img.Width, img.Stride, img.Height, TJPF_RGBA, &buf, &size, TJSAMP_420,
                    quality, TJFLAG_NOREALLOC) != 0) {
      return Fail(std::string(tjGetErrorStr2(tj)));
    }
    return std::span<const uint8_t>(buf, size);
  }
};

Encoder::Encoder() = default;
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

Encoder NewEncoder() { return Encoder(); }

Result<std::vector<Bytes>> Encoder::Encode(const std::shared_ptr<const Image>& img) {
  if (!img) return Fail(ErrEmptyFrame);
  return Encode(*img);
}

Result<std::vector<Bytes>> Encoder::Encode(const Image& img) {
  if (img.Width <= 0 || img.Height <= 0) return Fail(ErrEmptyFrame);
  if (!fitsBuffer(img)) return Fail(ErrFrameBuffer);

  const Image* frame = &img;
  if (MaxWidth > 0 && img.Width > MaxWidth) {
    downscaleInto(img, MaxWidth, scaled_, cols_);
    frame = &scaled_;
  }

  // The first frame is always sent, even if it hashes to 0. A frame equal
  // byte for byte to the last encoded one has its hash too: a compare settles
  // the common still-screen case for much less than hashing.
  const bool encodedBefore = nextID_ != 0;
  if (encodedBefore && sameImage(*frame, last_)) return std::vector<Bytes>{};

  // The frame differs from the last one, so it is nearly always compressed:
  // do that while the hash runs, and drop the file in the rare case that the
  // hash still matches.
  uint64_t hash = 0;
  std::optional<Result<std::span<const uint8_t>>> file;
  {
    std::jthread hasher;
    if (frame->Pix.size() >= kParallelHashBytes && std::thread::hardware_concurrency() > 1) {
      try {
        hasher = std::jthread([&hash, frame] { hash = hashImage(*frame); });
      } catch (const std::system_error&) {
      }
    }
    if (!hasher.joinable()) {
      hash = hashImage(*frame);
      if (encodedBefore && hash == lastHash_) return std::vector<Bytes>{};
    }
    if (!codec_) {
      auto codec = std::make_unique<Codec>();
      codec->tj = tjInitCompress();
      if (codec->tj != nullptr) codec_ = std::move(codec);
    }
    if (codec_) {
      file = codec_->Compress(*frame, Quality);
      // Kept for the byte compare of the next frame; the hash takes longer.
      if (*file) copyImage(*frame, spare_);
    } else {
      file = Fail(std::string(tjGetErrorStr2(nullptr)));
    }
  }
  if (encodedBefore && hash == lastHash_) return std::vector<Bytes>{};
  if (!*file) return Fail(file->error());

  lastHash_ = hash;
  std::swap(last_, spare_);
  const uint32_t id = nextID_++;
  return Chunk(id, **file);
}

Result<std::vector<Bytes>> Chunk(uint32_t id, std::span<const uint8_t> file) {
  const size_t count = (file.size() + kChunkPayload - 1) / kChunkPayload;
  if (count == 0 || count > kMaxChunks) return Fail(ErrFrameSize);

  std::vector<Bytes> chunks;
  chunks.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const size_t from = i * kChunkPayload;
    const size_t n = std::min(file.size() - from, kChunkPayload);
    Bytes& c = chunks.emplace_back(kChunkHeader + n);
    c[0] = 0x50;
    c[1] = 0x01;
    c[2] = 0x01;
    c[3] = 0x00;
    c[4] = uint8_t(id >> 24);
    c[5] = uint8_t(id >> 16);
    c[6] = uint8_t(id >> 8);
    c[7] = uint8_t(id);
    c[8] = uint8_t(i >> 8);
    c[9] = uint8_t(i);
    c[10] = uint8_t(count >> 8);
    c[11] = uint8_t(count);
    std::memcpy(c.data() + kChunkHeader, file.data() + from, n);
  }
  return chunks;
}

uint64_t hashImage(const Image& img) { return fnvSize(fnv(kFNVOffset, img.Pix.data(), img.Pix.size()), img); }

Image downscale(const Image& img, int width) {
  Image out;
  if (width <= 0 || img.Width <= 0 || img.Height <= 0 || !fitsBuffer(img)) return out;
  std::vector<size_t> cols;
  downscaleInto(img, width, out, cols);
  return out;
}

}  // namespace yvo::frames

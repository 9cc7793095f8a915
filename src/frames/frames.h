// Still frames for the basic picture mode: when the console takes no H.264,
// each screen image goes as a JPEG file cut into chunks on the "screen" data
// channel. This package does the compression and the cutting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/image.h"

namespace yvo::frames {

// Chunk layout, all fields big-endian:
//   0x50 0x01 0x01 0x00 | frame id (u32) | chunk index (u16) | chunk count (u16) | payload
// Every chunk of a frame but the last carries kChunkPayload bytes; the
// console joins the payloads of one frame id in index order.
inline constexpr size_t kChunkHeader = 12;
inline constexpr size_t kChunkPayload = 16384;
inline constexpr size_t kMaxChunks = 4096;
inline constexpr size_t kMaxFileSize = kChunkPayload * kMaxChunks;  // 67,108,864

inline const Error ErrEmptyFrame{"empty frame"};
inline const Error ErrFrameSize{"frame size out of range"};
// An image whose Pix is shorter than its Width, Height and Stride claim.
inline const Error ErrFrameBuffer{"frame buffer smaller than the frame"};

// One per send loop. Used by one thread at a time; it has no lock (a large
// frame is hashed on a short-lived helper thread, joined before Encode
// returns). The JPEG compressor, its output buffer and the frame copies are
// made at the first frame and reused; they grow only when a larger frame
// comes.
class Encoder {
 public:
  int Quality = 60;     // JPEG quality, 1 to 100
  int MaxWidth = 1920;  // wider frames are scaled down to this; 0 or less: no limit

  Encoder();
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // The chunks of the frame (one buffer each), or none when the frame hashes
  // the same as the last encoded one. Blocks for the compression. An error
  // leaves the state as it was, except "frame size out of range", which
  // comes after the frame has taken its id.
  Result<std::vector<Bytes>> Encode(const Image& img);
  // A null image gives "empty frame".
  Result<std::vector<Bytes>> Encode(const std::shared_ptr<const Image>& img);

  uint32_t NextID() const { return nextID_; }      // id of the next encoded frame; wraps
  uint64_t LastHash() const { return lastHash_; }  // hashImage of the last encoded frame

 private:
  uint32_t nextID_ = 0;
  uint64_t lastHash_ = 0;

  struct Codec;
  std::unique_ptr<Codec> codec_;
  Image scaled_;              // reused target of the downscale
  std::vector<size_t> cols_;  // reused source column offsets of the downscale
  Image last_;                // the last encoded frame, after scaling
  Image spare_;               // the frame being encoded, until it becomes last_
};

// Quality 60, MaxWidth 1920, frame ids from 0.
Encoder NewEncoder();

// Cuts a JPEG file into the chunks of frame `id`, in index order. An empty
// file or one above kMaxFileSize gives "frame size out of range".
Result<std::vector<Bytes>> Chunk(uint32_t id, std::span<const uint8_t> file);

// 64-bit FNV-1a over every byte of Pix (row padding included), then width
// and height as 16-bit little-endian values.
uint64_t hashImage(const Image& img);

// Nearest-neighbour scaling to `width` pixels wide, keeping the aspect
// (height = width * h / w, at least 1), into a new tightly packed image.
// An empty or short source, or a width of 0 or less, gives an empty image.
Image downscale(const Image& img, int width);

}  // namespace yvo::frames

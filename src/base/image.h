// An RGBA image: 4 bytes a pixel, rows of Stride bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace yvo {

struct Image {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  std::vector<uint8_t> Pix;
};

}  // namespace yvo

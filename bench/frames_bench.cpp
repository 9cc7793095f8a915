// Still frames: our Encoder against libturbojpeg called directly with the
// same settings, in the same run, and the cost of the frame hash.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "frames/frames.h"

namespace {

using yvo::Image;

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kQuality = 60;

void fill(Image& img, int x0, int y0, int w, int h, uint32_t rgb) {
  for (int y = y0; y < y0 + h && y < img.Height; y++) {
    for (int x = x0; x < x0 + w && x < img.Width; x++) {
      uint8_t* p = &img.Pix[size_t(y) * size_t(img.Stride) + size_t(x) * 4];
      p[0] = uint8_t(rgb >> 16);
      p[1] = uint8_t(rgb >> 8);
      p[2] = uint8_t(rgb);
      p[3] = 0xFF;
    }
  }
}

// A desktop: flat background, a task bar, windows with title bars and lines
// of text-like glyphs (thin dark strokes on light ground). `variant` changes
// one line of text, so that consecutive frames differ as when someone types.
Image desktop(int variant) {
  Image img{kW, kH, kW * 4, std::vector<uint8_t>(size_t(kW) * kH * 4)};
  fill(img, 0, 0, kW, kH, 0x2E5A88);
  fill(img, 0, kH - 40, kW, 40, 0x202428);
  std::mt19937 rng(42);
  struct Win {
    int x, y, w, h;
  } wins[] = {{80, 60, 1100, 760}, {900, 200, 900, 700}, {200, 500, 600, 420}};
  int line = 0;
  for (const Win& w : wins) {
    fill(img, w.x, w.y, w.w, w.h, 0xF4F4F4);
    fill(img, w.x, w.y, w.w, 28, 0xD8DCE0);
    for (int ty = w.y + 40; ty + 14 < w.y + w.h; ty += 18, line++) {
      std::mt19937 lineRng(rng() + (line == 17 ? uint32_t(variant) : 0));
      int tx = w.x + 12;
      const int end = w.x + int(lineRng() % unsigned(w.w - 40)) + 20;
      while (tx + 7 < end) {
        if (lineRng() % 6 == 0) {  // a space
          tx += 5;
          continue;
        }
        // A glyph of 7 x 12: a few vertical and horizontal strokes.
        const uint32_t g = lineRng();
        if (g & 1) fill(img, tx, ty, 1, 12, 0x202020);
        if (g & 2) fill(img, tx + 5, ty + 3, 1, 9, 0x202020);
        if (g & 4) fill(img, tx, ty + 3, 6, 1, 0x202020);
        if (g & 8) fill(img, tx, ty + 11, 6, 1, 0x202020);
        if (g & 16) fill(img, tx + 2, ty + 7, 3, 1, 0x303030);
        tx += 8;
      }
    }
  }
  return img;
}

const Image& frame(int i) {
  static const Image frames[2] = {desktop(0), desktop(1)};
  return frames[i & 1];
}

void BM_StillFrame_Encoder(benchmark::State& state) {
  yvo::frames::Encoder enc = yvo::frames::NewEncoder();
  size_t bytes = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto chunks = enc.Encode(frame(int(n++)));
    if (!chunks || chunks->empty()) {
      state.SkipWithError("no frame encoded");
      return;
    }
    for (const auto& c : *chunks) bytes += c.size() - yvo::frames::kChunkHeader;
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}
// CPU time here counts the hash helper thread too.
BENCHMARK(BM_StillFrame_Encoder)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The same compression through libturbojpeg with nothing around it.
void directJpeg(benchmark::State& state, bool alsoHash) {
  tjhandle tj = tjInitCompress();
  unsigned long cap = tjBufSize(kW, kH, TJSAMP_420);
  unsigned char* buf = tjAlloc(int(cap));
  size_t bytes = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const Image& img = frame(int(n++));
    if (alsoHash) benchmark::DoNotOptimize(yvo::frames::hashImage(img));
    unsigned long size = cap;
    if (tjCompress2(tj, img.Pix.data(), kW, img.Stride, kH, TJPF_RGBA, &buf, &size, TJSAMP_420, kQuality,
                    TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
    bytes += size;
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
  tjFree(buf);
  tjDestroy(tj);
}

void BM_StillFrame_DirectTurbojpeg(benchmark::State& state) { directJpeg(state, false); }
BENCHMARK(BM_StillFrame_DirectTurbojpeg)->Unit(benchmark::kMillisecond);

// What every changed frame must cost at least: the hash plus the compression.
void BM_StillFrame_DirectTurbojpegPlusHash(benchmark::State& state) { directJpeg(state, true); }
BENCHMARK(BM_StillFrame_DirectTurbojpegPlusHash)->Unit(benchmark::kMillisecond);

// A frame equal to the last one: one hash, nothing compressed.
void BM_StillFrame_Unchanged(benchmark::State& state) {
  yvo::frames::Encoder enc = yvo::frames::NewEncoder();
  (void)enc.Encode(frame(0));
  for (auto _ : state) {
    auto chunks = enc.Encode(frame(0));
    if (!chunks || !chunks->empty()) state.SkipWithError("unchanged frame was encoded");
  }
}
BENCHMARK(BM_StillFrame_Unchanged)->Unit(benchmark::kMillisecond);

void BM_HashImage_8MB(benchmark::State& state) {
  Image img{2048, 1024, 2048 * 4, std::vector<uint8_t>(size_t(8) << 20)};
  std::mt19937 rng(1);
  for (auto& b : img.Pix) b = uint8_t(rng());
  for (auto _ : state) benchmark::DoNotOptimize(yvo::frames::hashImage(img));
  state.SetBytesProcessed(state.iterations() * int64_t(img.Pix.size()));
}
BENCHMARK(BM_HashImage_8MB)->Unit(benchmark::kMillisecond);

// A run that failed or was skipped: Google Benchmark 1.8 replaced the
// field `error_occurred` (Debian 12's 1.7) by `skipped` (Debian 13's 1.9).
template <class Run>
bool notMeasured(const Run& r) {
  if constexpr (requires { r.skipped; }) {
    return static_cast<bool>(r.skipped);
  } else {
    return r.error_occurred;
  }
}

// Prints the ratios between benchmarks of this program after the usual
// table: of the medians when run with repetitions, else of the single runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (notMeasured(r)) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") median_[name] = r.GetAdjustedRealTime();
      } else {
        single_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("Encoder / direct turbojpeg", "BM_StillFrame_Encoder", "BM_StillFrame_DirectTurbojpeg");
    ratio("Encoder / direct turbojpeg + hashImage", "BM_StillFrame_Encoder",
          "BM_StillFrame_DirectTurbojpegPlusHash");
  }

 private:
  // By the benchmark's own name, ignoring suffixes such as "/real_time".
  double time(const std::string& name) {
    for (const auto* times : {&median_, &single_}) {
      for (const auto& [n, t] : *times) {
        if (n == name || n.starts_with(name + "/")) return t;
      }
    }
    return 0;
  }
  void ratio(const char* what, const std::string& a, const std::string& b) {
    const double ta = time(a), tb = time(b);
    if (ta > 0 && tb > 0) std::printf("ratio %s: %.2fx\n", what, ta / tb);
  }
  std::map<std::string, double> median_, single_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

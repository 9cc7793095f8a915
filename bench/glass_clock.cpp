// A time code on the X screen for glass-to-glass measurements: a row of
// large black and white blocks carrying a frame counter, drawn on the root
// window, and for each counter value the wall-clock time (CLOCK_REALTIME,
// µs) when it was drawn and the server had it (XSync). The console at the
// other end reads the code back from the decoded video; both ends share the
// clock, so shown minus drawn is the latency.
//
// Usage: glass_clock [--mode continuous|still] [--seconds N] [--rate HZ]
//                    [--changes N] [--still-ms MS]
// Prints "glass_clock W H BLOCK X0 Y0" once, then "COUNTER MICROS" a code.
// continuous: a new code (and a moving square) at HZ for N seconds;
// still: the screen stands still for MS, then the code changes, N times.
//
// The code: a start pair (white, black), then 16 counter bits and 4 check
// bits (the counter's nibbles xor-ed), each bit a pair of blocks (white,
// black for 1; black, white for 0), so that every pair must read as two
// different levels and a blurred or half-refined picture is rejected rather
// than misread. Blocks are a 60th of the screen width (32 px at 1920), at
// least 16 px once the agent scales a 4K screen down to 1080p.
#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int kBits = 20;
constexpr int kBlocks = 2 + 2 * kBits;

volatile std::sig_atomic_t stopping = 0;

long long nowMicros(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void sleepUntil(long long monoMicros) {
  timespec ts{static_cast<time_t>(monoMicros / 1000000), static_cast<long>(monoMicros % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0 && !stopping) {
  }
}

unsigned codeBits(unsigned counter) {
  counter &= 0xFFFF;
  unsigned check = (counter ^ counter >> 4 ^ counter >> 8 ^ counter >> 12) & 0xF;
  return counter << 4 | check;
}

struct Painter {
  Display* d;
  Window root;
  GC gc;
  int w, h, block = 0, x0 = 0, y0 = 0;
  unsigned long white, black, ground = 0x304050, mover = 0xC08030;
  int moverX = 0;

  void fill(unsigned long colour, int x, int y, int rw, int rh) {
    XSetForeground(d, gc, colour);
    XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(rw), static_cast<unsigned>(rh));
  }

  void clear() { fill(ground, 0, 0, w, h); }

  void code(unsigned counter) {
    unsigned bits = codeBits(counter);
    fill(white, x0, y0, block, block);
    fill(black, x0 + block, y0, block, block);
    for (int i = 0; i < kBits; ++i) {
      bool one = (bits >> (kBits - 1 - i)) & 1;
      int x = x0 + (2 + 2 * i) * block;
      fill(one ? white : black, x, y0, block, block);
      fill(one ? black : white, x + block, y0, block, block);
    }
  }

  // A square gliding across the screen under the code, so that the encoder
  // has more than the code itself to carry.
  void move() {
    int side = 6 * block, y = y0 + 3 * block, step = block / 2;
    fill(ground, moverX, y, side, side);
    moverX = (moverX + step) % (w - side);
    fill(mover, moverX, y, side, side);
  }

  void shown(unsigned counter) {
    XSync(d, False);
    std::printf("%u %lld\n", counter, nowMicros(CLOCK_REALTIME));
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "continuous";
  // 59 rather than 60 Hz: the agent grabs at 30 Hz off the same clock, and at
  // 60 it would catch every code at one phase, all latencies alike.
  double seconds = 10, rate = 59, stillMs = 1000;
  int changes = 20;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) {
      return std::fprintf(stderr, "glass_clock: %s needs a value\n", k.c_str()), 2;
    } else if (k == "--mode") {
      mode = v;
    } else if (k == "--seconds") {
      seconds = std::atof(v);
    } else if (k == "--rate") {
      rate = std::atof(v);
    } else if (k == "--changes") {
      changes = std::atoi(v);
    } else if (k == "--still-ms") {
      stillMs = std::atof(v);
    } else {
      return std::fprintf(stderr, "glass_clock: unknown option %s\n", k.c_str()), 2;
    }
  }
  if ((mode != "continuous" && mode != "still") || rate <= 0)
    return std::fprintf(stderr, "glass_clock: bad mode or rate\n"), 2;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::fprintf(stderr, "glass_clock: cannot open the display\n"), 1;
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });

  int screen = DefaultScreen(d);
  const Window root = DefaultRootWindow(d);
  Painter p{.d = d,
            .root = root,
            .gc = XCreateGC(d, root, 0, nullptr),
            .w = DisplayWidth(d, screen),
            .h = DisplayHeight(d, screen),
            .white = WhitePixel(d, screen),
            .black = BlackPixel(d, screen)};
  p.block = p.w / 60 < 16 ? 16 : p.w / 60;
  // Two blocks in from the corner: clear of the frame the agent draws round
  // the shared screen.
  p.x0 = p.y0 = 2 * p.block;
  if (p.x0 + kBlocks * p.block > p.w)
    return std::fprintf(stderr, "glass_clock: the screen is too narrow\n"), 1;
  std::printf("glass_clock %d %d %d %d %d\n", p.w, p.h, p.block, p.x0, p.y0);
  p.clear();

  unsigned counter = 0;
  long long next = nowMicros(CLOCK_MONOTONIC);
  if (mode == "continuous") {
    const long long period = static_cast<long long>(1e6 / rate),
                    end = next + static_cast<long long>(seconds * 1e6);
    while (!stopping && next < end) {
      p.code(++counter);
      p.move();
      p.shown(counter);
      next += period;
      sleepUntil(next);
    }
  } else {
    p.code(++counter);
    p.shown(counter);
    for (int k = 0; k < changes && !stopping; ++k) {
      // A few ms more each time, so that the changes fall at every phase of
      // the agent's grab ticks rather than at one.
      next += static_cast<long long>(stillMs * 1000) + (k * 7919 % 33) * 1000;
      sleepUntil(next);
      if (stopping) break;
      p.code(++counter);
      p.shown(counter);
    }
  }
  XCloseDisplay(d);
  return 0;
}

// SHA-256 over data that arrives in pieces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace yvo::control {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Add(std::string_view data);
  // 64 lower-case hexadecimal digits; the stream is used up.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::control

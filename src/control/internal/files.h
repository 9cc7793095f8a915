// File transfer on the "file" channel: receiving ("put", chunks, "end"),
// sending ("get" and the customer's offer) and folder listings.
#pragma once

#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/fd.h"
#include "control/internal/env.h"

namespace yvo::control {

class Files {
 public:
  // Stores received files in env.deps.FilesDir (created when needed).
  explicit Files(Env& env);
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // One message from the "file" channel.
  void Handle(const Bytes& data, bool text);
  // The customer sends the file at `path` (from `opened` when set) to the
  // console: starts a sending in the background with a fresh id. Does not
  // block.
  void Offer(const std::string& path, std::shared_ptr<Fd> opened);
  // Drops the file being received, with its temporary file: its sender
  // has gone.
  void DropIncoming();
  // Stops sending and listing (waits for their tasks) and drops a
  // half-received file.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::control

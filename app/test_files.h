// Test helpers for what start-up keeps in files: a fresh folder, files of
// a given mode, environment variables set for a scope.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace yvo::app {

namespace fs = std::filesystem;

inline const std::string ticket43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z";

// A fresh folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "yvo-resume-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Sets an environment variable for the scope; none when `value` is empty.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value.empty() ? ::unsetenv(name) : ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace yvo::app

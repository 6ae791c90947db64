#pragma once

#include <memory>
#include <string>

#include "logging.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

// Sends the process's log records to a file in a temporary folder for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    auto sink = logging::FileSink::open(m_dir.path(), "orrery");
    if (sink) {
      m_sink = std::shared_ptr<logging::FileSink>(std::move(*sink));
      logging::install_sink(m_sink);
    }
  }
  ~LogCapture() { logging::install_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return read_file(m_dir.path() / "orrery.log"); }
  bool contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
  }

 private:
  TempDir m_dir;
  std::shared_ptr<logging::FileSink> m_sink;
};

}  // namespace orrery::test

/*
 * Builds prefixed log lines and hands them to a replaceable Writer. Prefixed lines and raw bytes
 * sent through output() take the same mutex, so they cannot mix within a write.
 */
#include "core/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "core/files.h"
#include "core/path.h"

namespace velmorant {

void FdWriter::write(std::string_view data) {
  // Errors have nowhere to go: a logger must never fail its caller.
  (void)writeAll(fd_, data);
}

void StringWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

Logger::Logger(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

void Logger::setOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

Writer& Logger::output() { return output_; }

void Logger::Output::write(std::string_view data) {
  std::lock_guard lock(owner_.mu_);
  // The mutex is held during the call and is not recursive: a destination that logs to this same
  // logger would deadlock.
  if (owner_.out_) owner_.out_->write(data);
}

void Logger::print(std::string_view message, std::source_location loc) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // The line is assembled before locking, so threads wait only for the write; lines may therefore
  // land slightly out of timestamp order.
  std::string line = stamp;
  line += baseName(loc.file_name());
  line += ':';
  line += std::to_string(loc.line());
  line += ": ";
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  if (out_) out_->write(line);
}

Logger& processLogger() {
  static Logger logger(std::make_shared<FdWriter>(STDERR_FILENO));
  return logger;
}

}  // namespace velmorant

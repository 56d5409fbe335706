// How the core opens files: one process-wide hook (read-only opening by default), and
// reading whole files and certificate files through it. Blocking: call from the worker
// pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorn::filesystem {

// A readable, closable stream.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // At least one byte, or an error; the end as base::Eof().
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<void> Close() = 0;
};

using FileReaderFunc = std::function<base::Result<std::unique_ptr<FileReader>>(const std::string& path)>;

// A reader over a descriptor; `owned` descriptors are closed by Close and the destructor.
std::unique_ptr<FileReader> NewFdReader(int fd, bool owned);
// Opens the file read-only.
base::Result<std::unique_ptr<FileReader>> OpenFile(const std::string& path);

// The hook (OpenFile unless replaced). Replace it, if at all, before the core starts.
const FileReaderFunc& NewFileReader();
void SetNewFileReader(FileReaderFunc f);

// Opens through the hook, reads to the end, closes on every way out.
base::Result<std::vector<uint8_t>> ReadFile(const std::string& path);
// An absolute path is read as it is; any other name from GetCertLocation(name).
base::Result<std::vector<uint8_t>> ReadCert(const std::string& name);

}  // namespace vorn::filesystem

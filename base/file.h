// Files: atomic and in-place writes with a given permission, bounded reads, owner-only
// directories. Every call returns a Result whose error keeps the system error code, so
// callers match "not found" with Is(std::errc::no_such_file_or_directory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline constexpr size_t kDefaultReadLimit = size_t{64} << 20;

// Writes `bytes` to "<path>.tmp" with permission `mode`, flushes it to disk and renames it
// over `path`, so readers see the old content or the new, never a mix. On any failure the
// ".tmp" file is removed.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);
inline Result<void> WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                    unsigned mode = 0600) {
  return WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

// Truncates and rewrites `path` in place (the same file), flushed to disk. A file that did
// not exist is created with permission `mode`; an existing one keeps its permission.
Result<void> WriteFileInPlace(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// The whole file; a file longer than `max_bytes` is an error (std::errc::file_too_large).
Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes = kDefaultReadLimit);

// Creates the directory and any missing parents with permission 0700 and sets the
// directory itself to 0700 when it already existed.
Result<void> MakeDirOwnerOnly(const std::filesystem::path& path);

}  // namespace base

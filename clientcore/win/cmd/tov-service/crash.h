// Capturing the service's standard error into service-stderr.log in the data directory, so
// that what a crash prints (a fatal runtime report included) is kept.
#pragma once

#include <filesystem>
#include <string>

namespace tov::service {

// The start banner for a local time text ("2025-01-31 08:05:09").
std::string crashBanner(const std::string& local_time);
// Makes the file the process's standard error (descriptor 2) after appending the banner.
// Does nothing when the directory is empty or cannot be made, when it is a link or belongs
// to another account, or when the file cannot be opened.
void captureCrash(const std::filesystem::path& dir);

}  // namespace tov::service

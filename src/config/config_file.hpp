// Reading and crash-safe rewriting of 配置.env, the one file the settings layer touches.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumaforge {

inline constexpr const char* config_file_name = "配置.env";

// Returns the whole text of the file at `path`; empty text when it is missing, not a regular file,
// unreadable, or not valid UTF-8.
std::string read_config_file_text(const std::filesystem::path& path);

// Replaces the content of `path` with `text`, mode 0600. The text goes to a new temporary file in the
// same directory, which is synced and renamed over `path`, so a failure or crash leaves either the
// old file or the new one, never a partial one. Returns false on any failure (the temporary file is
// then removed and `path` is untouched).
bool write_config_file(const std::filesystem::path& path, std::string_view text);

// Whether `name` is the name of a temporary file write_config_file makes for a file named
// `config_name`: "." + config_name + "." + six letters or digits.
bool is_config_temp_name(std::string_view config_name, std::string_view name);

// Removes the temporary files a write of `path` left behind when the process was killed between
// creating one and renaming it: each may hold a key, possibly one the user has since replaced.
// Only regular files are removed. Returns how many were removed.
int remove_leftover_config_temps(const std::filesystem::path& path);

}  // namespace lumaforge

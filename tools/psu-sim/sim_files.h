#pragma once

// The files psu-sim leaves for others to find its port by: a file holding the
// path and a symbolic link to it. Both are made under a fresh name in the same
// directory and renamed into place, so a reader never sees half of one and a
// link, FIFO or directory planted at a guessable name is never written through.

#include <string>
#include <string_view>

// Each returns an empty string on success, else what went wrong.
std::string ReplaceFile(const std::string& path, std::string_view text);
std::string ReplaceSymlink(const std::string& path, const std::string& target);

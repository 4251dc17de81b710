#pragma once
// Whole-file reads and writes with error values in the platform form ("open PATH: description").

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vmkiln::base {

// The whole content of the file at `path`. With a `limit`, a file (or an endless stream such as
// /dev/zero) holding more than `limit` bytes is refused after reading at most limit + 1 of them:
// "read PATH: file too large".
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);

// ReadFile for a regular file only. The file is opened without waiting for a writer (a FIFO never
// blocks the reader) and refused unless it is a regular file: "read PATH: not a regular file" (a
// directory: "read PATH: is a directory").
Result<std::string> ReadRegularFile(const std::string& path, size_t limit = SIZE_MAX);

// What is left to read from `fd`, up to its end, with ReadFile's `limit`; `path` names it in errors.
Result<std::string> ReadAll(int fd, const std::string& path, size_t limit = SIZE_MAX);

// Writes all of `data` to `fd`, retrying short writes; `path` names the file in the error.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Creates or truncates `path` (permission bits `mode` before the umask) and writes `data` to it.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0666);

// Replaces the file at `path` durably with one holding `data` (permission bits `mode` before the
// umask): a new file PATH.new (one left there goes first; a link there is never followed) is
// written, flushed and renamed over `path`, then the directory is flushed. A link at `path` is
// replaced, not followed; a failure after PATH.new was made removes it again.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// ReplaceFile in the directory open as `dir`, named `dirPath` in errors: the file `name` there is
// replaced through the temporary `temporary`, both names in that very directory (not paths), so
// that a directory checked once is the one written in whatever becomes of its path.
Status ReplaceFileAt(int dir, const std::string& dirPath, const std::string& name, const std::string& temporary,
                     std::string_view data, mode_t mode);

// Removes the file at `path`; one that is missing already counts as removed: "remove PATH: ...".
Status RemoveFile(const std::string& path);

// The working directory, however long its path.
Result<std::string> CurrentDir();

// `path` cleaned, and taken from the working directory when it is relative.
Result<std::string> AbsolutePath(const std::string& path);

}  // namespace vmkiln::base

#pragma once
// Packs a small set of named files into an ISO 9660 image with Joliet and Rock Ridge extensions by
// running the external genisoimage tool. Each call stages the files in a private directory of its
// own inside a directory the caller names, runs the tool there and removes the directory again;
// nothing is kept between calls.

#include <map>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace vmkiln::genisoimage {

// File name to content, the file's bytes. A name is a plain file name: it names both the staged
// file and the file in the image's root. The map keeps its names in ascending byte order, which is
// the order in which they are staged and handed to the tool.
using Files = std::map<std::string, std::string>;

// Writes the image of `files` with volume id `volumeId` to `out`, replacing what is there. The
// files are staged in a new directory genisoimageNUMBER (mode 0700) inside `stageIn`, so that what
// owns `stageIn` owns whatever a call cut short leaves.
//
// `out` must be absolute: the tool runs inside the staging directory, so a relative path would be
// written there and removed with it. A relative `out` is refused ("genisoimage: output path %q is
// not absolute"), as is a name that is empty, "." or "..", holds a slash or begins with "-" (the
// tool would read it as an option): "genisoimage: invalid file name %q". Both are checked before
// anything is created.
//
// Otherwise the errors are: those of creating the staging directory, of writing a staged file, and
// of starting or waiting for the tool, each unchanged; and, when the tool ends with a non-zero
// status or by a signal, "genisoimage: failed to run: %d\n%s" with the status (-1 for a signal) and
// the tool's standard error (when longer than 64 KiB, its first and last 32 KiB with a note of the
// bytes left out). Whatever the tool left at `out` then stays.
//
// The tool is "genisoimage" from PATH, run without a shell, with the launcher's environment and
// the null device as standard input, in a process group of its own. The call blocks until it has
// ended, without a time limit, unless `cancel` (when given) is asked first, before the tool starts
// or while it runs: then the tool's process group is killed (SIGKILL) and the error is a cancelled
// one (base::Cancelled), "genisoimage: interrupted". A tool that has ended by itself is not cut short:
// its own outcome stands.
base::Status Run(const std::string& volumeId, const std::string& out, const Files& files, const std::string& stageIn,
                 base::Cancellation* cancel = nullptr);

}  // namespace vmkiln::genisoimage

#pragma once
// Reading ISO images back with isoinfo (Debian package genisoimage).

#include <string>
#include <vector>

namespace vmkiln::test {

// isoinfo's standard output for `args`; a failed run fails the current test.
std::string IsoInfo(std::vector<std::string> args);

// The image's volume id.
std::string IsoVolumeId(const std::string& image);

// The Rock Ridge names of the files in the image's root, sorted, without the leading slash.
std::vector<std::string> IsoFiles(const std::string& image);

// The bytes of the file /`name` in the image.
std::string IsoFile(const std::string& image, const std::string& name);

}  // namespace vmkiln::test

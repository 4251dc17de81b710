/*
 * Runs isoinfo through RunOutput and picks names, the volume id or file contents out of its text.
 * A failed run fails the test in IsoInfo, yet the callers still parse whatever was printed.
 */
#include "support/iso.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/process.h"
#include "support/child.h"

namespace vmkiln::test {

std::string IsoInfo(std::vector<std::string> args) {
  base::ProcessSpec s;
  s.program = "isoinfo";
  s.args = std::move(args);
  base::ExitStatus st;
  std::string out = RunOutput(s, &st);
  EXPECT_TRUE(st.Success()) << "isoinfo failed: " << st.Text();
  return out;
}

std::string IsoVolumeId(const std::string& image) {
  std::istringstream in(IsoInfo({"-d", "-i", image}));
  // The label is 11 characters long, so "Volume id: DATA" gives "DATA"; without such a line the
  // result is empty.
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("Volume id: ")) return l.substr(11);
  return "";
}

std::vector<std::string> IsoFiles(const std::string& image) {
  std::vector<std::string> names;
  std::istringstream in(IsoInfo({"-R", "-f", "-i", image}));
  for (std::string l; std::getline(in, l);) names.push_back(l.starts_with("/") ? l.substr(1) : l);
  std::sort(names.begin(), names.end());
  return names;
}

std::string IsoFile(const std::string& image, const std::string& name) {
  return IsoInfo({"-R", "-x", "/" + name, "-i", image});
}

}  // namespace vmkiln::test

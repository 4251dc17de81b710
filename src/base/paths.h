#pragma once
// Lexical path rules. Nothing here touches the file system.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vmkiln::base::paths {

// Shortest equivalent path: repeated slashes collapse, "." elements vanish, ".." removes the
// element before it (and is dropped at the root); an empty result is ".".
std::string clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string join(std::initializer_list<std::string_view> parts);

// Everything before the last slash, cleaned; "." when there is no slash.
std::string dir(std::string_view p);

// The last element: trailing slashes dropped, then everything up to the last slash.
// "" gives "."; a path of slashes only gives "/".
std::string base(std::string_view p);

// The part of the last element from its last "." on, or "" when it has no dot.
std::string ext(std::string_view p);

inline bool is_abs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Resolves `p` against the directory of `file`: absolute paths stay as written, relative ones are
// joined to dir(file) and cleaned.
std::string relative_to_file(std::string_view file, std::string_view p);

}  // namespace vmkiln::base::paths

#pragma once
// Lexical path rules. Nothing here touches the file system.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vmkiln::base::paths {

// Shortest equivalent path: repeated slashes collapse, "." elements vanish, ".." removes the
// element before it (and is dropped at the root); an empty result is ".".
std::string Clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string Join(std::initializer_list<std::string_view> parts);

// Everything before the last slash, cleaned; "." when there is no slash.
std::string Dir(std::string_view p);

// The last element: trailing slashes dropped, then everything up to the last slash.
// "" gives "."; a path of slashes only gives "/".
std::string Base(std::string_view p);

// The part of the last element from its last "." on, or "" when it has no dot.
std::string Ext(std::string_view p);

inline bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Resolves `p` against the directory of `file`: absolute paths stay as written, relative ones are
// joined to Dir(file) and cleaned.
std::string RelativeToFile(std::string_view file, std::string_view p);

}  // namespace vmkiln::base::paths

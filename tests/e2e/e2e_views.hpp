// The node views of the daemon on a whole router, decoded (library
// swde2eviews, apart from swde2e: its record descriptors must not meet those
// that a program takes from a shared library of the daemon's).
#pragma once

#include "e2e_router.hpp"

#include <string>
#include <vector>

namespace e2e
{

// The rows of a node view ("active/0" or "committed/0"), read and decoded:
// per node its error text, location, node type and package text. Empty, with
// a test failure, when the read fails.
struct ViewRow {
    std::string error, location, type, packages;
};
std::vector<ViewRow> view_rows(const Router &r, const std::string &path);

} // namespace e2e

// Deleting a folder tree without ever leaving it: symbolic links inside are removed as links, never
// followed, and every level is opened relative to its parent's descriptor so that a link swapped in
// meanwhile cannot redirect the walk.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace zeva {

// Removes `p` and everything under it (a file or a symbolic link at `p` is removed itself). Removes
// as much as it can; the error is the first failure's "{strerror} (os error {n})". A `p` that does
// not exist is an error (ENOENT), as a direct removal would be.
Result<void> remove_tree(const std::filesystem::path& p);

}  // namespace zeva

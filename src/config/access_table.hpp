// The access-control part of the Context: which window, on which page, may call which command, and
// the scopes of the file-system and shell modules. Filled by build_access_table().
#pragma once

#include <memory>

namespace zeva::config {

struct AccessTable {
  // Grown by the access-control data: manifests, resolved grants, command and global scopes.
  bool app_has_manifest = true;
};

std::shared_ptr<const AccessTable> build_access_table();

}  // namespace zeva::config

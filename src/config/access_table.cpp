#include "config/access_table.hpp"

namespace zeva::config {

std::shared_ptr<const AccessTable> build_access_table() { return std::make_shared<AccessTable>(); }

}  // namespace zeva::config

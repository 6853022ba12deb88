#include "app/version.h"

namespace app {

std::string get_version() { return std::string(module_name) + " 2.0"; }

}  // namespace app

/*
 * Joins the module name and project version with one space.
 */
#include "app/version.h"

#include "app/project_version.h"

namespace app {

std::string get_version() { return std::string(module_name) + " " + OSTREL_PROJECT_VERSION; }

}  // namespace app

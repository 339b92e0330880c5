/*
 * Names the runtime through a view of a string literal, which stays valid for the whole process.
 */
#include "orisona/version.h"

namespace orisona {
std::string_view runtimeName() { return "orisona-runtime"; }
} // namespace orisona

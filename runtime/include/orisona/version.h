#pragma once
#include <string_view>

namespace orisona {
std::string_view runtimeName();
} // namespace orisona

// The system's own text for an error code (errno, or a Windows error).
#pragma once
#include <string>

namespace quaverly::desktop {

std::string system_error_text(unsigned long code);

}  // namespace quaverly::desktop

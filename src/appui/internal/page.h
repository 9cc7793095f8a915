// The built-in page: markup, style sheet, script and logo in one document
// that loads nothing from outside.
#pragma once

#include <string>

namespace yvo::appui {

std::string Page();

}  // namespace yvo::appui

// Finding font files. Main thread only.
#pragma once

#include <string>

// The file fontconfig picks for a family, when that file is of the family
// itself (no substitute); empty otherwise.
std::string fontconfigFontFile(const char* family);

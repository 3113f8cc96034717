// Finding font files: Debian's fixed paths for the families the window builds
// its fonts from, and fontconfig for the rest. Main thread only. Nothing here
// reads a font file; the window checks every file before it uses it.
#pragma once

#include <string>
#include <vector>

// The file fontconfig picks for a family, when that file is of the family
// itself (no substitute); empty otherwise.
std::string fontconfigFontFile(const char* family);

// The file of a family: Debian's fixed path for it when that file exists
// (DejaVu Sans Mono, DejaVu Sans), else fontconfig's pick; empty when neither.
std::string systemFontFileForFamily(const char* family);

// Every font file fontconfig knows, each once, sorted by path; empty when
// fontconfig cannot be started.
std::vector<std::string> fontconfigFontFiles();

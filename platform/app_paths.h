// Where the program's own files are: its executable and its resource folder.
// Any thread; each call looks again (nothing is cached).
#pragma once

#include <string>

// Absolute path of the running executable; empty when it cannot be read.
std::string executablePath();

// The resource folder (icons): "share/mervane" beside the executable's folder,
// which is the install prefix's data folder and, in a build tree, the copy the
// build makes. Empty when there is none.
std::string appResourcesDir();

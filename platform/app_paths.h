// Where the program's own files are: its executable, its resource folder and
// the helper programs it runs.
// Any thread; each call looks again (nothing is cached).
#pragma once

#include <string>
#include <vector>

// Absolute path of the running executable; empty when it cannot be read.
std::string executablePath();

// The resource folder (icons): "share/mervane" beside the executable's folder,
// which is the install prefix's data folder and, in a build tree, the copy the
// build makes. Empty when there is none.
std::string appResourcesDir();

// Where a helper program of ours is: beside the executable (the build tree, or
// an install that keeps both in one folder), else in libexec/mervane under the
// executable's parent folder (the install prefix). The candidates in that
// order; a caller takes the first that exists.
std::vector<std::string> helperProgramCandidates(const std::string& name);

// The program's version and the window title that carries it.
#pragma once

constexpr const char* kMervaneVersion = "2.2.5";
constexpr const char* kMervaneWindowTitle = "Mervane - By Quennor v2.2.5";

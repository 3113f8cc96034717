// The instance command line: what a window runs as (its instance number, its
// link, its bound device), read back from another window's arguments, from a
// saved window-set row, and by the entry point from its own arguments.
//
// Options are whole words compared exactly (case matters):
//   "--instance" N, "--port" path, "--bind-device" identity  (value options)
//   "--ble", "--siglent", "--fnirsi", "--unit"                (flags)
// A value option takes the next word whatever it is (also one that begins with
// "--"); as the last word it is ignored; so is every other word. Flags only
// switch on; a repeated value option overrides the earlier value.
//
// Pure functions; nothing here throws on odd input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LaunchSpec {
    int32_t instanceId = 0;
    std::string port; // serial device path
    bool ble = false, siglent = false, fnirsi = false, unit = false;
    std::string bindDeviceId;
};

// A leading decimal integer: blanks, one sign, digits up to the first other
// character; 0 without digits; clamped to the 32-bit range instead of overflowing.
int32_t parseInstanceNumber(const char* text);

// Applies the options among words[first...] to spec (which is not reset first).
// portSeen, when given, is set once "--port" took a value (also an empty one).
void applyInstanceOptions(const std::vector<std::string>& words, size_t first, LaunchSpec& spec,
                          bool* portSeen = nullptr);

// A process's arguments (argv[0] first) as its instance command line.
LaunchSpec specFromCommandLine(const std::vector<std::string>& commandLine);

// [SECTION] Option text of a saved window-set row
// Words are separated by blanks and tabs. A word in the quoting form (a double
// quote, text in which a backslash stands for the character after it, a double
// quote, then a blank or the end) is that text, blanks included; any other word
// is taken as it stands.
std::vector<std::string> splitOptionWords(const std::string& text);
// The quoting form of a value: a backslash before every double quote and backslash.
std::string quoteOptionValue(const std::string& value);
// The value of a text that is wholly in the quoting form; false for any other text.
bool unquoteOptionValue(const std::string& text, std::string& value);
// spec reset to its defaults, then the options of text.
void parseArgsTail(std::string text, LaunchSpec& spec);
// The option text that chooses spec's link: the first of "--ble", "--siglent",
// "--fnirsi", "--unit" that is set; else "--port" and the quoted port when there
// is one; else empty.
std::string linkOptionText(const LaunchSpec& spec);

// [SECTION] A saved row's link, for the window that is started for it
// Only the link options of a row pass to the window started for it: its number
// and bound device come from the row's own fields, never from words of its text.
struct RowLinkOptions {
    LaunchSpec link;                  // the port and the four flags; nothing else is set
    std::vector<std::string> ignored; // every other word, a value option's value with it
};
RowLinkOptions rowLinkOptions(const std::string& text);
// The arguments that choose spec's link: each flag that is set, then "--port"
// and the path when there is one. Each value is one argument, whatever it holds.
std::vector<std::string> linkArguments(const LaunchSpec& spec);

// The lines of the program's text files and the key=value form of a settings
// line, which every reader and writer of those files takes from one place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings_line.h"

namespace {

using SplitLineList = std::vector<std::string>;

// CR LF is one line end but LF CR is two, and CR CR LF is a lone CR followed by a CR LF, so
// "a\r\r\n" gives "a" and one empty line. A final line end opens no further line: "\n" is one
// empty line, "" is none.
TEST(SettingsLine, LF_CRLF_AndALoneCREachEndALine) {
    const struct {
        const char* what;
        // The byte order mark is a literal of its own in the rows, as a hex escape would also
        // swallow a following "a" or "b".
        std::string text;
        SplitLineList lines;
    } rows[] = {
        {"LF", "a=1\nb=2\n", {"a=1", "b=2"}},
        {"CR LF", "a=1\r\nb=2\r\n", {"a=1", "b=2"}},
        {"lone CR", "a=1\rb=2\r", {"a=1", "b=2"}},
        {"last line without an end", "a=1\rb=2", {"a=1", "b=2"}},
        {"mixed ends, empty lines kept", "a\r\n\nb\r\rc\n\r\nd", {"a", "", "b", "", "c", "", "d"}},
        {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
        {"CR CR LF", "a\r\r\n", {"a", ""}},
        {"a byte order mark at the start", "\xEF\xBB\xBF" "a=1\r\nb=2", {"a=1", "b=2"}},
        {"a mark alone", "\xEF\xBB\xBF", {}},
        {"a mark later on is text", "a=1\n\xEF\xBB\xBF" "b=2\n", {"a=1", "\xEF\xBB\xBF" "b=2"}},
        {"empty", "", {}},
        {"one line end", "\n", {""}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(splitLines(row.text), row.lines) << row.what;
}

// The first "=" splits the line; later ones, and blanks inside the value, belong to the value. An
// empty key or value still makes a split.
TEST(SettingsLine, BlanksAndTabsAroundKeyAndValueAreNoPartOfThem) {
    const struct {
        const char* line;
        const char* key;
        const char* value;
    } rows[] = {
        {"show_graph=1", "show_graph", "1"},
        {" show_graph = 1", "show_graph", "1"},
        {"show_graph =1", "show_graph", "1"},
        {"\tshow_graph\t=\t1\t", "show_graph", "1"},
        {"show_graph=1  ", "show_graph", "1"},
        {"csv_save_path = /data/run 1 ", "csv_save_path", "/data/run 1"},
        {"csv_save_path=a =\tb", "csv_save_path", "a =\tb"},
        {"key=", "key", ""},
        {" = v", "", "v"},
    };
    for (const auto& row : rows) {
        const auto split = splitSettingsLine(row.line);
        // Stops the test here, since the lines below dereference the optional.
        ASSERT_TRUE(split.has_value()) << row.line;
        EXPECT_EQ(split->key, row.key) << row.line;
        EXPECT_EQ(split->value, row.value) << row.line;
        EXPECT_EQ(settingsLineKey(row.line), row.key) << row.line;
    }
    // Without "=" there is no split, and the key is empty, just as for " = v" above.
    EXPECT_FALSE(splitSettingsLine("# show_graph 1").has_value());
    EXPECT_EQ(settingsLineKey("[section]"), "");
}

// Trailing text refuses the whole value. 2147483648 is one past the largest int32, so only the
// double takes it; 1e999 is beyond a double's range.
TEST(SettingsLine, ANumberIsReadWhole) {
    const struct {
        const char* value;
        std::optional<int32_t> integer;
        std::optional<double> real;
    } rows[] = {
        {"900", 900, 900.0},
        {"-7", -7, -7.0},
        {"6.5", std::nullopt, 6.5},
        {"1300px", std::nullopt, std::nullopt},
        {"6.5em", std::nullopt, std::nullopt},
        {"5 6", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"2147483648", std::nullopt, 2147483648.0},
        {"nan", std::nullopt, std::nullopt},
        {"1e999", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parseSettingInt(row.value), row.integer) << row.value;
        EXPECT_EQ(parseSettingDouble(row.value), row.real) << row.value;
    }
    // The explicit length keeps the NUL and the "x" in the string; a conversion judged only up to
    // the NUL would accept 5.
    EXPECT_EQ(parseSettingInt(std::string("5\0x", 3)), std::nullopt);
}

} // namespace

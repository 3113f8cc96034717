// The variables through which tests point the program at simulated devices are
// named in one header, and the README lists exactly those: a variable added to
// the header without its line in the README (or a line left behind) fails here.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

std::set<std::string> variablesNamedInTestHooksHeader(const std::string& header) {
    static const std::regex kConstant(R"re(constexpr const char\* k\w+ = "([A-Za-z0-9_]+)";)re");
    std::set<std::string> names;
    for (std::sregex_iterator it(header.begin(), header.end(), kConstant), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

// The first column of the table under the README's "## Variables for tests".
std::set<std::string> variablesListedInReadme(const std::string& readme) {
    const size_t start = readme.find("\n## Variables for tests\n");
    if (start == std::string::npos) return {};
    const size_t end = readme.find("\n## ", start + 1);
    const std::string section =
        readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
    static const std::regex kRow(R"re(\n\| `([A-Za-z0-9_]+)` \|)re");
    std::set<std::string> names;
    for (std::sregex_iterator it(section.begin(), section.end(), kRow), end2; it != end2; ++it)
        names.insert((*it)[1]);
    return names;
}

TEST(TestHooks, TheReadmeListsExactlyTheVariablesOfTheHeader) {
    const std::string header = testenv::readText(testenv::sourceDir() + "/base/test_hooks.h");
    const std::string readme = testenv::readText(testenv::sourceDir() + "/README.md");
    ASSERT_FALSE(header.empty());
    ASSERT_FALSE(readme.empty());
    const std::set<std::string> named = variablesNamedInTestHooksHeader(header);
    EXPECT_TRUE(named.count("MERVANE_DEVICE_DIR")) << "the header's constants were not found";
    EXPECT_EQ(variablesListedInReadme(readme), named);
}

} // namespace

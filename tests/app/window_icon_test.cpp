// The window icon: the icon files the program installs, read at every size,
// and a missing or damaged file left out instead of stopping the start.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/window_icon.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

TEST(WindowIcon, EverySizeOfTheInstalledIconAndNothingThatCannotBeRead) {
    const std::string resources = testenv::sourceDir() + "/resources";
    const std::vector<WindowIconImage> images = loadWindowIconImages(resources);
    std::vector<int> sizes;
    for (const WindowIconImage& image : images) {
        sizes.push_back(image.width);
        EXPECT_EQ(image.height, image.width);
        ASSERT_EQ(image.rgba.size(), size_t(image.width) * size_t(image.height) * 4);
        const size_t middle = size_t(image.width) * size_t(image.height / 2) + size_t(image.width / 2);
        EXPECT_EQ(image.rgba[middle * 4 + 3], 255) << image.width; // opaque middle
        EXPECT_EQ(image.rgba[3], 0) << image.width;                // transparent corner
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128}));

    // One file damaged, the others missing: the damaged one is left out too.
    const std::filesystem::path folder = std::filesystem::path(testenv::home()) / "icons";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(resources + "/mervane-48.png", folder / "mervane-48.png");
    testenv::writeText((folder / "mervane-16.png").string(), "not a picture");
    const std::vector<WindowIconImage> found = loadWindowIconImages(folder.string());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].width, 48);
    EXPECT_TRUE(loadWindowIconImages((folder / "missing").string()).empty());
    EXPECT_TRUE(loadWindowIconImages("").empty()); // no resource folder at all
    setWindowIcon(nullptr, found);                 // no window: nothing to do
}

} // namespace

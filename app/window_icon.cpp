/*
 * Loads the icon files into owned RGBA buffers and hands them to GLFW in one call.
 */
#include "app/window_icon.h"

#include <GLFW/glfw3.h>
#include <stb_image.h>

namespace {
// The sizes the icon is drawn at (tools/draw_icons), the ones window managers show.
constexpr int kIconSizes[] = {16, 32, 48, 64, 128};
} // namespace

std::vector<WindowIconImage> loadWindowIconImages(const std::string& resourcesDir) {
    std::vector<WindowIconImage> images;
    if (resourcesDir.empty()) return images;
    for (int size : kIconSizes) {
        const std::string path = resourcesDir + "/mervane-" + std::to_string(size) + ".png";
        int width = 0, height = 0, channels = 0;
        // The final 4 makes stb_image deliver RGBA whatever the file stores, so the buffer holds
        // width * height * 4 bytes; channels only reports the file's own count.
        unsigned char* pixels = stbi_load(path.c_str(), &width, &height, &channels, 4);
        if (!pixels) continue;
        images.push_back(
            {width, height, std::vector<unsigned char>(pixels, pixels + size_t(width) * size_t(height) * 4)});
        stbi_image_free(pixels);
    }
    return images;
}

void setWindowIcon(GLFWwindow* window, const std::vector<WindowIconImage>& images) {
    if (!window || images.empty()) return;
    std::vector<GLFWimage> glfwImages;
    // The GLFWimage entries borrow the pixels of images, which is enough because GLFW copies them
    // before glfwSetWindowIcon returns.
    for (const WindowIconImage& image : images)
        glfwImages.push_back({image.width, image.height, const_cast<unsigned char*>(image.rgba.data())});
    glfwSetWindowIcon(window, static_cast<int>(glfwImages.size()), glfwImages.data());
}

/*
 * Reads the back buffer through OpenGL, turns the rows over and writes an opaque PNG. It needs the
 * window's context to be current, and the call must come before the buffer swap, after which the
 * back buffer's content is undefined.
 */
#include "app/screenshot.h"
#include "base/test_hooks.h"

#include <GL/gl.h>
#include <cstdlib>
#include <stb_image_write.h>
#include <vector>

std::string screenshotPathFromEnvironment() {
    return testhooks::value(testhooks::kScreenshot);
}

bool writeFramebufferPng(const std::string& path, int width, int height) {
    if (path.empty() || width <= 0 || height <= 0) return false;
    const size_t stride = static_cast<size_t>(width) * 4;
    std::vector<unsigned char> pixels(stride * static_cast<size_t>(height));
    // Rows are packed without padding, which matches stride.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // OpenGL's rows run bottom up; the see-through parts are written opaque so
    // the picture shows what the clear colour left there.
    std::vector<unsigned char> flipped(pixels.size());
    for (int y = 0; y < height; ++y) {
        // With height 3, output row 0 is read from row 2, and row 2 from row 0.
        const unsigned char* src = &pixels[static_cast<size_t>(height - 1 - y) * stride];
        unsigned char* dst = &flipped[static_cast<size_t>(y) * stride];
        for (size_t i = 0; i < stride; i += 4) {
            dst[i] = src[i];
            dst[i + 1] = src[i + 1];
            dst[i + 2] = src[i + 2];
            dst[i + 3] = 255;
        }
    }
    return stbi_write_png(path.c_str(), width, height, 4, flipped.data(), static_cast<int>(stride)) != 0;
}

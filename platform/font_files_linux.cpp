/*
 * Finds font files and returns their paths as strings of its own. A lookup by family tries the
 * fixed table first and turns to fontconfig only when no entry has both that name and a readable
 * file. Each fontconfig lookup loads a configuration and releases it on return; if the load fails,
 * the result is empty.
 */
#include "platform/font_files.h"

#include <fontconfig/fontconfig.h>
#include <set>
#include <unistd.h>

namespace {

// fonts-dejavu-core puts them here on every Debian system; asking fontconfig
// only when they are missing keeps its configuration load off the start.
struct FixedFontPath {
    const char* family;
    const char* path;
};
constexpr FixedFontPath kDebianFontPaths[] = {
    {"DejaVu Sans Mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
    {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
};

// A configuration of our own for each lookup, released after it: fontconfig's
// process-wide one would stay allocated until exit.
class OwnConfig {
  public:
    OwnConfig() : config_(FcInitLoadConfigAndFonts()) {}
    ~OwnConfig() {
        if (config_) FcConfigDestroy(config_);
    }
    OwnConfig(const OwnConfig&) = delete;
    OwnConfig& operator=(const OwnConfig&) = delete;
    FcConfig* get() const { return config_; }

  private:
    FcConfig* config_;
};

} // namespace

std::string fontconfigFontFile(const char* family) {
    std::string path;
    if (!family) return path;
    const OwnConfig config;
    if (!config.get()) return path;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    if (!pattern) return path;
    FcConfigSubstitute(config.get(), pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // FcFontMatch returns the nearest font it has, which may be of another family. Comparing the
    // names turns such a substitute into an empty result; the comparison is exact, so a difference
    // in case also counts as another family.
    if (FcPattern* match = FcFontMatch(config.get(), pattern, &result)) {
        FcChar8* file = nullptr;
        FcChar8* matchedFamily = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
            FcPatternGetString(match, FC_FAMILY, 0, &matchedFamily) == FcResultMatch &&
            std::string(reinterpret_cast<const char*>(matchedFamily)) == family)
            path = reinterpret_cast<const char*>(file);
        // file and matchedFamily point into match, so the path has to be copied before this.
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return path;
}

std::string systemFontFileForFamily(const char* family) {
    if (!family) return {};
    for (const FixedFontPath& fixed : kDebianFontPaths)
        if (std::string(fixed.family) == family && ::access(fixed.path, R_OK) == 0) return fixed.path;
    return fontconfigFontFile(family);
}

std::vector<std::string> fontconfigFontFiles() {
    const OwnConfig config;
    if (!config.get()) return {};
    // An empty pattern sets no conditions, so FcFontList returns every font; the object set limits
    // what it reports to the file path.
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* properties = FcObjectSetBuild(FC_FILE, nullptr);
    std::set<std::string> files; // a collection or a variable font is listed once per face
    if (pattern && properties) {
        if (FcFontSet* set = FcFontList(config.get(), pattern, properties)) {
            for (int i = 0; i < set->nfont; ++i) {
                FcChar8* file = nullptr;
                if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file)
                    files.insert(reinterpret_cast<const char*>(file));
            }
            FcFontSetDestroy(set);
        }
    }
    if (properties) FcObjectSetDestroy(properties);
    if (pattern) FcPatternDestroy(pattern);
    // The set has already dropped duplicates and sorted the paths, and is empty if one of the
    // steps above failed.
    return {files.begin(), files.end()};
}

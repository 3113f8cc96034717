// Opening links in the browser through the desktop's opener, xdg-open.
#include "window/browser_launcher.h"

#include <cstdio>

#include "platform/child_process.h"

namespace {

class BrowserLauncherLinux : public BrowserLauncher {
  public:
    bool openURL(const std::string& url) override {
        // The link is one argument of its own: no character of it is interpreted.
        if (runAndWait({"xdg-open", url}) == 0) return true;
        std::fprintf(stderr, "Failed to open URL: %s\n", url.c_str());
        return false;
    }
};

} // namespace

std::unique_ptr<BrowserLauncher> BrowserLauncher::create() { return std::make_unique<BrowserLauncherLinux>(); }

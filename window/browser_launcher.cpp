// Opening links in the browser through the desktop's opener, xdg-open.
#include "window/browser_launcher.h"

#include <cstdio>

#include "base/error_log.h"
#include "platform/child_process.h"

namespace {

class BrowserLauncherLinux : public BrowserLauncher {
  public:
    // xdg-open may run as long as the browser it starts, so the window never
    // waits for it: true once it was started; its failure is told when it ends.
    bool openURL(const std::string& url) override {
        const std::string failed = printableLine("Failed to open URL: " + url);
        // The link is one argument of its own: no character of it is interpreted.
        const bool started = spawnDetached({"xdg-open", url}, [failed](int status) {
            if (status != 0) std::fprintf(stderr, "%s\n", failed.c_str());
        });
        if (!started) std::fprintf(stderr, "%s\n", failed.c_str());
        return started;
    }
};

} // namespace

std::unique_ptr<BrowserLauncher> BrowserLauncher::create() { return std::make_unique<BrowserLauncherLinux>(); }

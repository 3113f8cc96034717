// Opens a link in the user's browser. Main thread only.
#pragma once

#include <memory>
#include <string>

class BrowserLauncher {
  public:
    virtual ~BrowserLauncher() = default;
    // True when the link was handed to the system's opener.
    virtual bool openURL(const std::string& url) = 0;
    // A new launcher for this platform, owned by the caller.
    static std::unique_ptr<BrowserLauncher> create();
};

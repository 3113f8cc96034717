// The desktop's folder dialog: zenity, or kdialog where zenity is not
// installed, run as a child process that the caller polls once per frame, so
// the window keeps drawing while the dialog is open. Main thread only. The
// destructor closes a dialog that is still open.
#pragma once

#include <string>

#include "platform/child_process.h"

class FolderDialog {
  public:
    enum class Result { Waiting, Chosen, Cancelled };

    FolderDialog() = default;
    ~FolderDialog();
    FolderDialog(const FolderDialog&) = delete;
    FolderDialog& operator=(const FolderDialog&) = delete;

    // Opens a folder chooser (folders only, one at a time) with the title.
    // False when a dialog is already open or none could be started;
    // unavailable() then tells that neither zenity nor kdialog is installed,
    // error() what else went wrong.
    bool open(const std::string& title);
    bool isOpen() const { return child_.running(); }
    bool unavailable() const { return unavailable_; }
    const std::string& error() const { return error_; }

    // Never waits. Waiting while the dialog is open (or none was opened);
    // Chosen with the folder once the user picked one; Cancelled when the
    // dialog was closed without a choice or the program failed.
    Result poll(std::string& folder);

  private:
    void readOutput();

    ChildProcess child_;
    std::string output_;
    std::string error_;
    bool unavailable_ = false;
};

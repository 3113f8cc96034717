// The folder dialog as a child process the frame loop polls: the desktop tool
// is a stand-in script on PATH that answers as zenity and kdialog do.
#include <gtest/gtest.h>

#include <string>

#include "platform/folder_dialog.h"
#include "tests/support/stand_in_programs.h"
#include "tests/support/text_files.h"

namespace {

using testenv::StandInPath;

constexpr int kAnswerTimeoutMs = testenv::kEventuallyMs;

// Polls until the dialog answers.
FolderDialog::Result answer(FolderDialog& dialog, std::string& folder) {
    FolderDialog::Result result = FolderDialog::Result::Waiting;
    // The lambda keeps the last poll in result, so it outlives the wait. If the time runs out,
    // Waiting is returned and the caller's comparison fails.
    testenv::waitUntil([&] { return (result = dialog.poll(folder)) != FolderDialog::Result::Waiting; },
                       kAnswerTimeoutMs);
    return result;
}

TEST(FolderDialog, AnswersOfTheDialogTools) {
    // The first row ends its folder in a space: the tool prints "/data/run 1 " and a newline, and
    // only the newline may go. Output counts only with exit code 0, so "/tmp" with exit 5 leaves
    // the folder empty.
    const struct {
        const char* name;
        const char* tool;
        const char* body;
        FolderDialog::Result result;
        const char* folder;
    } rows[] = {
        {"chosen", "zenity", "printf '%s\\n' '/data/run 1 '", FolderDialog::Result::Chosen, "/data/run 1 "},
        {"cancelled", "zenity", "exit 1", FolderDialog::Result::Cancelled, ""},
        {"failed with output", "zenity", "echo /tmp; exit 5", FolderDialog::Result::Cancelled, ""},
        {"two lines are no folder", "zenity", "printf '/a\\n/b\\n'", FolderDialog::Result::Cancelled, ""},
        {"kdialog where zenity is missing", "kdialog", "echo /home/me", FolderDialog::Result::Chosen, "/home/me"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so the kdialog row finds no zenity left over from the rows
        // before it.
        StandInPath path;
        path.add(row.tool, row.body);
        FolderDialog dialog;
        ASSERT_TRUE(dialog.open("Choose folder for CSV recording"));
        EXPECT_FALSE(dialog.unavailable());
        std::string folder;
        EXPECT_EQ(answer(dialog, folder), row.result);
        EXPECT_EQ(folder, row.folder);
        EXPECT_FALSE(dialog.isOpen());
    }
}

TEST(FolderDialog, OpensWithoutWaitingAndAsksForFoldersOnly) {
    StandInPath path;
    // The dialog stays open until the test lets it answer.
    const std::string go = path.dir() + "/go";
    path.addRecording("zenity", "while [ ! -e '" + go + "' ]; do /bin/sleep 0.02; done\necho /chosen");
    FolderDialog dialog;
    ASSERT_TRUE(dialog.open("Choose folder for CSV recording"));
    std::string folder;
    EXPECT_EQ(dialog.poll(folder), FolderDialog::Result::Waiting);
    EXPECT_TRUE(dialog.isOpen());
    // The refused call must leave the first dialog alone: the answer below is still /chosen, and
    // the recorded title is the first one.
    EXPECT_FALSE(dialog.open("again")); // one dialog at a time
    testenv::writeText(go, "");
    EXPECT_EQ(answer(dialog, folder), FolderDialog::Result::Chosen);
    EXPECT_EQ(folder, "/chosen");
    // Arguments are recorded one to a line, so a title split at its spaces would show up as extra
    // lines.
    EXPECT_EQ(testenv::readText(path.argsFile()),
              "--file-selection\n--directory\n--title=Choose folder for CSV recording\n");
}

TEST(FolderDialog, NeitherToolInstalledIsToldApart) {
    StandInPath path; // an empty folder: no zenity, no kdialog
    FolderDialog dialog;
    EXPECT_FALSE(dialog.open("Choose folder for CSV recording"));
    EXPECT_TRUE(dialog.unavailable());
    std::string folder;
    // With no dialog open, poll also says Waiting, so that answer alone does not mean that a
    // dialog is up.
    EXPECT_EQ(dialog.poll(folder), FolderDialog::Result::Waiting);
    // The same object is tried again: open must look for the tools afresh and clear the
    // unavailable state.
    path.add("kdialog", "echo /x");
    EXPECT_TRUE(dialog.open("Choose folder for CSV recording"));
    EXPECT_FALSE(dialog.unavailable());
}

} // namespace

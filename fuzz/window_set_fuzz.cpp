// Window-set files from arbitrary bytes, read as the first window of a run
// reads them: every row's options, relaunch words and rectangle. A rectangle
// read as valid is never smaller than a window, a row's words never give the
// window started for it a number, and the quoting form of any value reads
// back as that value. The same bytes as the link a window keeps in its settings
// file read back as written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "instances/window_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const SnapshotDataRow& row : parseSnapshotText(text)) {
        const std::string options = stripSnapshotWinSuffix(row.args);
        LaunchSpec spec;
        parseArgsTail(options, spec);
        splitOptionWords(options);
        // A further window started for the row never gets a number from the row's words.
        std::vector<std::string> child = {"mervane", "--instance", "5"};
        for (std::string& word : linkArguments(rowLinkOptions(options).link))
            child.push_back(std::move(word));
        const LaunchSpec started = specFromCommandLine(child);
        if (started.instanceId != 5 || !started.bindDeviceId.empty()) __builtin_trap();
        const SnapshotWindowRect rect = snapshotRowRect(row);
        if (rect.valid && (rect.width < 100 || rect.height < 100)) __builtin_trap();
    }
    // The link another window keeps in its settings file reads back as it is written.
    if (const auto link = linkInUseOfProcess(text, 4242)) {
        const auto again = linkInUseOfProcess(linkInUseValue(4242, *link), 4242);
        if (!again || linkOptionText(*again) != linkOptionText(*link)) __builtin_trap();
    }
    const std::vector<std::string> words = splitOptionWords(quoteOptionValue(text));
    if (words.size() != 1 || words[0] != text) __builtin_trap();
    std::string value;
    if (!unquoteOptionValue(quoteOptionValue(text), value) || value != text) __builtin_trap();
    return 0;
}

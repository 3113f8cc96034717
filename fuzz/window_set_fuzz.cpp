// Window-set files from arbitrary bytes, read as the first window of a run
// reads them: every row's options, relaunch words and rectangle. A rectangle
// read as valid is never smaller than a window, and the quoting form of any
// value reads back as that value.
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
        const SnapshotWindowRect rect = snapshotRowRect(row);
        if (rect.valid && (rect.width < 100 || rect.height < 100)) __builtin_trap();
    }
    const std::vector<std::string> words = splitOptionWords(quoteOptionValue(text));
    if (words.size() != 1 || words[0] != text) __builtin_trap();
    return 0;
}

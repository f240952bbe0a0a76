// Replays inputs through a fuzz target without libFuzzer: every file named,
// and every file in every folder named. A property that does not hold
// aborts, so that the test fails.
#include "peer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

// Returns 1 only when the file cannot be opened. The target's own answer is ignored, since a
// violated property aborts and never gets back here.
int replay_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Printed before the run, so that after an abort the last such line names the input that
    // caused it.
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int failures = 0;
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            // A missing path fails the whole run in the end, but the remaining inputs are still
            // replayed.
            ++failures;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            failures += replay_file(argv[i]);
            ++replayed;
            continue;
        }
        std::vector<std::string> names;
        if (DIR *dir = opendir(argv[i])) {
            while (dirent *e = readdir(dir))
                if (e->d_name[0] != '.')
                    names.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(dir);
        }
        // readdir promises no order; sorting makes every run replay a folder in the same sequence.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            failures += replay_file(name);
            ++replayed;
        }
    }
    std::fprintf(stderr, "%d inputs replayed\n", replayed);
    return failures == 0 ? 0 : 1;
}

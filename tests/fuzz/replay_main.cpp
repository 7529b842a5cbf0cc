// Replays a fuzz target's kept inputs (its seeds and the crashes found so far) in the normal
// build, so a fault the fuzzer once found fails the test suite if it comes back.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define REPLAY_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REPLAY_UNDER_ASAN 1
#endif
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FUZZ_DIR NAME\n", argv[0]);
        return 2;
    }
    // An input that makes the code grow without bound fails fast instead of eating the machine
    // (AddressSanitizer reserves its shadow memory up front, so there it keeps its own limits;
    // the Windows replays run without one).
#if !defined(REPLAY_UNDER_ASAN) && !defined(_WIN32)
    const rlimit memory{rlim_t(1) << 30, rlim_t(1) << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
    const fs::path dir = argv[1];
    const std::string name = argv[2];
    std::vector<fs::path> inputs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "corpus" / name, ec))
        if (e.is_regular_file()) inputs.push_back(e.path());
    for (const auto& e : fs::directory_iterator(dir / "crashes", ec))
        if (e.is_regular_file() && e.path().filename().string().rfind(name + "-", 0) == 0) inputs.push_back(e.path());
    for (const fs::path& p : inputs) {
        std::ifstream in(p, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s\n", p.string().c_str());
#ifndef _WIN32
        alarm(30);  // a hang fails this input, not the whole run's time (Windows: the test's own time-out)
#endif
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
    return 0;
}

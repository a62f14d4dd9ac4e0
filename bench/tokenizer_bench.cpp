// Tokenizes one file repeatedly and reports the throughput, or prints its
// tokens one per line (--tokens) so the caller can check them.
//   kel_tokenizer_bench FILE SECONDS
//   kel_tokenizer_bench --tokens FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "text/tokenizer.hpp"

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--tokens") {
        for (const std::string& t : kel::tokenize(read_file(argv[2]))) std::printf("%s\n", t.c_str());
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE SECONDS | --tokens FILE\n", argv[0]);
        return 2;
    }
    const std::string text = read_file(argv[1]);
    const double budget = std::atof(argv[2]);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    size_t rounds = 0, tokens = 0;
    double elapsed = 0;
    do {
        tokens += kel::tokenize(text).size();
        ++rounds;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < budget);
    std::printf("{\"bytes\":%zu,\"rounds\":%zu,\"seconds\":%.6f,\"tokens\":%zu}\n", text.size(), rounds, elapsed,
                tokens);
    return 0;
}

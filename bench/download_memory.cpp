// Peak memory of the built-in download: fetches one location into a
// directory with the progress line on (to standard output), then reports the
// bytes written, the time taken and the process's peak resident set size on
// standard error. Driven by bench/download_memory.
#include <fmt/core.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "backend/cluster/download_files.h"
#include "framework/log.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " URL DIRECTORY FILE_NAME\n";
        return 2;
    }
    namespace dl = backend::cluster::download_files;
    framework::log::configure("backend", framework::log::Level::info);
    std::string dir = argv[2];
    if (!dir.ends_with('/')) dir += '/';
    dl::DownloadFiles downloader({.download_dir = dir,
                                  .fetcher = backend::cluster::make_curl_fetcher(),
                                  .clock = [] { return std::chrono::steady_clock::now(); },
                                  .out = &std::cout});
    const auto start = std::chrono::steady_clock::now();
    try {
        downloader.download_file(argv[1], argv[3], 1);
    } catch (const std::exception& e) {
        std::cerr << "\nerror: " << e.what() << "\n";
        return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cerr << fmt::format("\nbytes={} seconds={:.2f} peak_rss_kib={}\n",
                             std::filesystem::file_size(dir + argv[3]), took.count(),
                             usage.ru_maxrss);
    return 0;
}

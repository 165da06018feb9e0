// certthumb: print the thumbprint of a PEM certificate.
#include "dcp/certificate.h"
#include "dcp/util.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

void print_usage(const char* program)
{
    std::cerr << "Syntax: " << program << " [OPTION] <certificate .pem>]\n"
              << "  -h, --help         show this help\n";
}

// The thumbprint is the program's whole result: a write that fails, at the flush or at the close
// (some file systems report only then), is an error like any other. Standard output itself stays
// open; closing a duplicate reaches the file system's close all the same.
void write_result(const std::string& line)
{
    std::cout << line;
    std::cout.flush();
    bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!failed) {
        int copy = dup(STDOUT_FILENO);
        failed = copy >= 0 && close(copy) != 0;
    }
    if (failed)
        throw std::runtime_error(std::string("could not write to standard output (") + std::strerror(errno) + ")");
}

}  // namespace

int main(int argc, char** argv)
{
    dcp::init(boost::optional<boost::filesystem::path>());

    const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Words that are not options come back in order as 1 ("-" first in the option string), so
    // options after the file name count whether or not POSIXLY_CORRECT is set.
    const char* path = nullptr;
    int c;
    while ((c = getopt_long(argc, argv, "-hp:", long_options, nullptr)) != -1) {
        switch (c) {
        case 1:
            if (!path)
                path = optarg;
            break;
        case 'h':
            print_usage(argv[0]);
            return 0;
        default:
            // "-p" is accepted and ignored; getopt has reported anything else.
            break;
        }
    }

    // The words after "--" are left where they stand.
    if (!path && optind < argc)
        path = argv[optind];
    if (!path) {
        print_usage(argv[0]);
        return 1;
    }

    try {
        std::string pem = dcp::file_to_string(path, 1048576);
        dcp::Certificate certificate(pem);
        write_result(certificate.thumbprint() + "\n");
    } catch (const std::exception& e) {
        // boost::filesystem::filesystem_error and the library's errors alike.
        std::cerr << e.what() << "\n";
        return -1;
    }
    return 0;
}

// Helpers for tests that run the suite's programs and real tools as a user would.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

struct Result {
    int status = -1;      // exit status 0-255, or 128 + signal number when killed by a signal
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

struct RunOptions {
    std::string input;                 // bytes fed to standard input (closed after them)
    std::string cwd;                   // working directory; empty keeps the current one
    bool input_from_null = false;      // standard input is /dev/null instead of a pipe
    double timeout_seconds = 120;      // killed with SIGKILL after this long
};

// Runs argv[0] (a path, or a name looked up in PATH) with the given arguments.
Result run(const std::vector<std::string>& argv, const RunOptions& options = {});
Result run(const std::vector<std::string>& argv, const std::string& input);

// Runs a command through /bin/sh -c.
Result shell(const std::string& command, const RunOptions& options = {});

// A command prefix for shell() that runs the command with the fault shim (fault_shim.cpp) preloaded
// and the given settings, e.g. "FAULT_SHIM_STDIN_FAILS_AFTER=30".
std::string with_fault_shim(const std::string& settings);

// The same, with reads of the file opened by exactly this path failing from byte `at` on; `more`
// adds further settings.
std::string with_file_failing(const std::string& path, size_t at, const std::string& more = "");

// True when a command of this name is on PATH.
bool have_tool(const std::string& name);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

}  // namespace testsupport

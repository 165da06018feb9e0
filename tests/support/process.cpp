/*
 * Starts programs under test and collects what they print, and gives the tests small file and
 * temporary-directory helpers. run spawns the child with its three standard streams on pipes,
 * feeds the given input and drains both outputs in one poll loop until every pipe it holds is
 * closed, then reaps the child; a run past its timeout is killed. shell and have_tool go through
 * run with /bin/sh, and with_fault_shim builds an env prefix that preloads the fault shim. TempDir
 * makes a directory on construction and removes it, with its contents, on destruction.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// Non-blocking lets a full input pipe return EAGAIN instead of stalling the loop while output
// waits to be drained.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Result run(const std::vector<std::string>& argv, const RunOptions& options)
{
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    // The pipes are close-on-exec, so the child keeps only the copies placed at 0, 1 and 2.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input_from_null)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // The child starts with default signal handling (SIGPIPE included), as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its copies of the child's ends, or the read ends would never reach end
    // of file after the child exits.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }

    // Feed standard input and drain both outputs together, so no pipe can fill up and stall.
    signal(SIGPIPE, SIG_IGN);
    Result result;
    size_t fed = 0;
    int in_fd = in_pipe[1];
    // Empty input closes the write end at once, so the child's first read of standard input sees
    // end of file.
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        set_nonblocking(in_fd);
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    // timeout_seconds may be fractional: 2.5 sets the deadline 2500 ms ahead.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(options.timeout_seconds * 1000));
    bool killed = false;
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now())
                                           .count());
        // Past the deadline the child is killed once, and polling goes on in one-second steps so
        // the pipes still drain to end of file.
        if (wait_ms <= 0) {
            if (!killed) kill(pid, SIGKILL);
            killed = true;
            wait_ms = 1000;
        }
        // A poll cut short by a signal just loops again; any other poll failure stops collecting.
        if (poll(fds, n, wait_ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = write(in_fd, options.input.data() + fed, options.input.size() - fed);
                if (w > 0) fed += static_cast<size_t>(w);
                // A write error other than EAGAIN, such as EPIPE from a child that quit without
                // reading, counts all input as fed so the pipe gets closed and the loop can end.
                if (w < 0 && errno != EAGAIN) fed = options.input.size();
                if (fed == options.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
            } else {
                char buf[65536];
                ssize_t r = read(fd, buf, sizeof buf);
                if (r > 0) {
                    (fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
                } else if (r == 0 || errno != EAGAIN) {
                    // End of file, or a read error other than EAGAIN, retires that output from the
                    // poll set.
                    close(fd);
                    (fd == out_fd ? out_fd : err_fd) = -1;
                }
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports 128 plus its number, as a shell does: a SIGKILL after the
    // timeout gives 137.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

Result run(const std::vector<std::string>& argv, const std::string& input)
{
    RunOptions options;
    options.input = input;
    return run(argv, options);
}

Result shell(const std::string& command, const RunOptions& options)
{
    return run({"/bin/sh", "-c", command}, options);
}

// ASan must be told that its runtime no longer comes first.
std::string with_fault_shim(const std::string& settings)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The existing ASAN_OPTIONS are kept and verify_asan_link_order=0 is appended after a colon.
    return std::string("env LD_PRELOAD=") + FAULT_SHIM + " " + settings + " ASAN_OPTIONS=" + (asan ? asan : "") +
           ":verify_asan_link_order=0 ";
}

std::string with_file_failing(const std::string& path, size_t at, const std::string& more)
{
    // The path is single-quoted in the shell line, so it must not itself contain a single quote.
    return with_fault_shim("FAULT_SHIM_FILE='" + path + "' FAULT_SHIM_FILE_FAILS_AFTER=" + std::to_string(at) +
                           (more.empty() ? "" : " " + more));
}

bool have_tool(const std::string& name)
{
    return shell("command -v '" + name + "' >/dev/null 2>&1").status == 0;
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X's in place, hence
    // the writable string.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mediatools-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check covers both a failed open and a failed write, since either leaves the stream
    // failed.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a missing target counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace testsupport

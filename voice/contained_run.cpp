#include "contained_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

// Resident pages of a process; -1 when /proc can't tell.
long resident_pages(const std::string& statm_path)
{
    FILE* statm = fopen(statm_path.c_str(), "re");
    if (!statm)
        return -1;
    long size = 0, resident = -1;
    if (fscanf(statm, "%ld %ld", &size, &resident) != 2)
        resident = -1;
    fclose(statm);
    return resident;
}

// A child leaves with _exit: the parent's exit handlers would flush the child's copies of the
// parent's buffers, and a sanitizer's or fuzzer's handlers would report on the parent's behalf.
void end_child(int status, void*)
{
    fflush(nullptr);
    _exit(status);
}

[[noreturn]] void run_child(const child_limits& limits, const std::function<int(volatile int&)>& work,
                            volatile int& progress, pid_t parent)
{
    // Not outliving the parent; a crash leaves no core file behind.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    struct rlimit no_core = {0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0)
        perror("setrlimit");
    struct rlimit cpu;
    if (getrlimit(RLIMIT_CPU, &cpu) == 0) {
        if (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > limits.cpu_seconds)
            cpu.rlim_cur = limits.cpu_seconds;
        if (setrlimit(RLIMIT_CPU, &cpu) != 0)
            perror("setrlimit");
    }
    // A sanitizer's handler would turn a crash into an ordinary exit.
    for (int signal_number : fault_signals)
        signal(signal_number, SIG_DFL);
    if (on_exit(end_child, nullptr) != 0)
        _exit(127);
    end_child(work(progress), nullptr);
    _exit(127);  // not reached
}

}  // namespace

child_end run_contained(const child_limits& limits, const std::function<int(volatile int&)>& work)
{
    void* shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return {child_end::not_started, errno, 0};
    volatile int& progress = *static_cast<volatile int*>(shared);
    progress = 0;

    long page = sysconf(_SC_PAGESIZE);
    long baseline = resident_pages("/proc/self/statm");
    long allowed = baseline + static_cast<long>(limits.memory_bytes / static_cast<size_t>(page));
    // An ignored SIGCHLD, inherited through exec, would leave no exit status to wait for.
    signal(SIGCHLD, SIG_DFL);
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int why = errno;
        munmap(shared, sizeof(int));
        return {child_end::not_started, why, 0};
    }
    if (pid == 0)
        run_child(limits, work, progress, parent);

    // Watch the child's memory until it ends; without a pidfd (an old kernel) only its CPU
    // limit applies.
    bool faulted = false;
    int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::string statm = "/proc/" + std::to_string(pid) + "/statm";
    while (ended >= 0) {
        struct pollfd wait_for = {ended, POLLIN, 0};
        int ready = poll(&wait_for, 1, 10);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            break;
        if (baseline >= 0 && resident_pages(statm) > allowed) {
            kill(pid, SIGKILL);
            faulted = true;
            break;
        }
    }
    if (ended >= 0)
        close(ended);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    int last_progress = progress;
    munmap(shared, sizeof(int));

    if (waited != pid)
        faulted = true;  // how it ended is unknown: nothing it did counts
    if (WIFEXITED(status) && !faulted)
        return {child_end::exited, WEXITSTATUS(status), last_progress};
    int signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    bool fault = faulted || signal_number == SIGKILL || signal_number == SIGXCPU;
    for (int fault_signal : fault_signals)
        fault = fault || signal_number == fault_signal;
    return {fault ? child_end::faulted : child_end::signalled, signal_number, last_progress};
}

// What the benchmarks share: a monotonic clock, argv building and a simulated scale in a child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline double seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

inline std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// tarvex-scale-sim at `path`, ended when this object goes; its stdin is a pipe, so it also ends
// if the benchmark dies.
struct SimProcess {
    pid_t pid = -1;
    int stdinWrite = -1;
    std::string device;

    SimProcess(const char* path, std::vector<std::string> options) {
        int out[2], in[2];
        // Close-on-exec: no other child may hold this simulator's stdin open.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) die("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        options.insert(options.begin(), path);
        auto argv = argvOf(options);
        if (posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ) != 0) die(std::string("cannot start ") + path);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdinWrite = in[1];
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') device += c;
        close(out[0]);
        if (device.empty()) die("the simulator printed no device");
    }
    ~SimProcess() {
        if (pid > 0) kill(pid, SIGTERM);
        close(stdinWrite);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // How the simulator ended if it did so before we stopped it, else an empty text.
    std::string endedAlone() {
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return {};
        pid = -1;
        return WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                                 : "was ended by signal " + std::to_string(WTERMSIG(status));
    }

private:
    [[noreturn]] static void die(const std::string& what) {
        std::fprintf(stderr, "bench: %s\n", what.c_str());
        std::exit(1);
    }
};

// One run of a program (tarvex-flash) with its output thrown away: wall time, CPU time, exit code.
struct Run {
    double wall = 0, cpu = 0;
    int exitCode = -1;
};
inline Run runProgram(const char* path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    auto argv = argvOf(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Run r;
    pid_t pid;
    const double t0 = now();
    if (posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ) != 0) {
        std::perror(path);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.wall = now() - t0;
    r.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace bench

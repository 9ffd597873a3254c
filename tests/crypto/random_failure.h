// Makes the getrandom system call fail with a given errno in the calling
// process (for tests that run it in a child), so that a failing random
// source can be observed without replacing any code.
#ifndef MORVELA_TESTS_CRYPTO_RANDOM_FAILURE_H
#define MORVELA_TESTS_CRYPTO_RANDOM_FAILURE_H

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

namespace testing_random {

inline bool break_getrandom(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Exit status of `body` run in a forked child whose getrandom fails with
// `error`; kNoFilter when the filter cannot be installed (an emulator that
// does not pass seccomp through).
constexpr int kNoFilter = 99;

template <typename Body>
int run_with_broken_getrandom(int error, Body body) {
    const pid_t child = fork();
    if (child == 0) {
        if (!break_getrandom(error)) _exit(kNoFilter);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace testing_random

#endif

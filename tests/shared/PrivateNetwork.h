#pragma once

#include <functional>
#include <string>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs `body` in a forked child inside a network namespace of its own, so nothing it sends
// can leave this machine. The namespace has `lo` up with multicast routed to it; `setup`
// (shell commands) can add more, e.g. veth pairs. `body` returns "" on success or a
// description of what failed. The result is that text, or "skip: ..." when no namespace
// can be made (the caller skips the test).
inline std::string runInPrivateNetwork(const std::string& setup, const std::function<std::string()>& body)
{
    int channel[2];
    if (pipe(channel) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0)
    {
        close(channel[0]);
        std::string outcome;
        if (unshare(CLONE_NEWNET) != 0)
            outcome = "skip: cannot make a network namespace";
        else if (system(("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo" +
                         (setup.empty() ? std::string() : " && " + setup))
                            .c_str()) != 0)
            outcome = "network set-up failed";
        else
            outcome = body();
        if (write(channel[1], outcome.data(), outcome.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(channel[1]);
    std::string outcome;
    char chunk[4096];
    ssize_t got;
    while ((got = read(channel[0], chunk, sizeof(chunk))) > 0)
        outcome.append(chunk, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: " + outcome;
    return outcome;
}

#define RUN_IN_PRIVATE_NETWORK(setup, body)                                                                            \
    do                                                                                                                 \
    {                                                                                                                  \
        const std::string outcome = runInPrivateNetwork(setup, body);                                                  \
        if (outcome.rfind("skip:", 0) == 0)                                                                            \
            GTEST_SKIP() << outcome;                                                                                   \
        EXPECT_EQ(outcome, "");                                                                                        \
    } while (false)

// The control-bridge stand-in of bench_control: answers "ready" at once, records the monotonic
// time at which it reads each line, acknowledges every move ZV_BENCH_ACK_DELAY_US microseconds
// after reading it (at once by default), and on "quit" writes what it saw, with the largest
// number of moves it held unacknowledged, to bench-child.txt in its working directory.

#include "platform/MonotonicClock.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void writeAll(const char* text)
{
    for (size_t left = std::strlen(text); left > 0;) {
        const ssize_t count = ::write(STDOUT_FILENO, text, left);
        if (count <= 0)
            std::exit(1);
        text += count;
        left -= size_t(count);
    }
}

struct Line
{
    long long readNs;
    std::string phase;
    long x;
};

int field(const std::string& line, const char* key, std::string* text, long* number)
{
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return 0;
    const size_t start = at + std::strlen(key);
    if (text) {
        *text = line.substr(start + 1, line.find('"', start + 1) - start - 1);
    } else {
        *number = std::strtol(line.c_str() + start, nullptr, 10);
    }
    return 1;
}

} // namespace

int main()
{
    const char* delayText = std::getenv("ZV_BENCH_ACK_DELAY_US");
    const long long ackDelayNs = (delayText ? std::atoll(delayText) : 0) * 1000;
    std::vector<Line> lines;
    lines.reserve(1 << 16);
    std::deque<long long> acknowledgementsDue; // one per move read, in order
    int maximumInFlight = 0;
    // It ends on "quit", after writing its record; the signal that follows must not cut that short.
    std::signal(SIGTERM, SIG_IGN);
    writeAll("{\"event\":\"ready\"}\n");

    std::string pending;
    char buffer[65536];
    for (;;) {
        int timeoutMs = -1;
        if (!acknowledgementsDue.empty())
            timeoutMs = int(
                std::max(0LL, (acknowledgementsDue.front() - monotonicNowNs() + 999999) / 1000000));
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, timeoutMs) > 0) {
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0)
                return 0;
            const long long readNs = monotonicNowNs();
            pending.append(buffer, size_t(count));
            for (size_t lineFeed; (lineFeed = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, lineFeed);
                pending.erase(0, lineFeed + 1);
                if (line.find("\"command\":\"quit\"") != std::string::npos) {
                    FILE* out = std::fopen("bench-child.tmp", "w");
                    for (const Line& seen : lines)
                        std::fprintf(out, "%lld %s %ld\n", seen.readNs, seen.phase.c_str(), seen.x);
                    std::fprintf(out, "max_in_flight %d\n", maximumInFlight);
                    std::fclose(out);
                    std::rename("bench-child.tmp", "bench-child.txt");
                    return 0;
                }
                Line seen{readNs, {}, 0};
                if (!field(line, "\"phase\":", &seen.phase, nullptr))
                    continue;
                field(line, "\"x\":", nullptr, &seen.x);
                lines.push_back(seen);
                if (seen.phase == "move") {
                    acknowledgementsDue.push_back(readNs + ackDelayNs);
                    maximumInFlight = std::max(maximumInFlight, int(acknowledgementsDue.size()));
                }
            }
        }
        const long long now = monotonicNowNs();
        while (!acknowledgementsDue.empty() && acknowledgementsDue.front() <= now) {
            acknowledgementsDue.pop_front();
            writeAll("{\"event\":\"touchAck\"}\n");
        }
    }
}

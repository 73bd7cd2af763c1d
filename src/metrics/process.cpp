#include "metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace metrics {
namespace {

// A small file of /proc in one read into a buffer of the caller's: no stream, no allocation.
std::optional<std::string_view> readProc(const char* path, char* buf, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, size);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    return std::string_view(buf, static_cast<std::size_t>(n));
}

// The numeric fields of /proc/self/stat from the state on (field 3), after the command name,
// which may hold spaces and parentheses.
std::vector<double> statFields() {
    char buf[1024];
    auto text = readProc("/proc/self/stat", buf, sizeof buf - 1);
    if (!text) return {};
    auto close = text->rfind(')');
    if (close == std::string_view::npos) return {};
    buf[text->size()] = '\0';
    std::vector<double> out;
    out.reserve(52);
    const char* p = buf + close + 1;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\n')
            ++p;
        if (*p == '\0') break;
        char* end = nullptr;
        double v = std::strtod(p, &end);
        if (end == p) {  // the state letter
            v = 0;
            while (*end != ' ' && *end != '\0')
                ++end;
        }
        out.push_back(v);
        p = end;
    }
    return out;
}

std::optional<double> bootTime() {
    char buf[16384];
    auto text = readProc("/proc/stat", buf, sizeof buf - 1);
    if (!text) return std::nullopt;
    buf[text->size()] = '\0';
    auto at = text->find("\nbtime ");
    if (at == std::string_view::npos) return std::nullopt;
    return std::strtod(buf + at + 7, nullptr);
}

std::optional<double> openFDs() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return std::nullopt;
    double n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
}

double orNaN(const std::optional<double>& v) {
    return v ? *v : std::nan("");
}

std::optional<double> residentBytes() {
    char buf[256];
    auto text = readProc("/proc/self/statm", buf, sizeof buf - 1);
    if (!text) return std::nullopt;
    buf[text->size()] = '\0';
    char* end = nullptr;
    std::strtod(buf, &end);  // the total size, then the resident pages
    double pages = std::strtod(end, nullptr);
    return pages * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> cpuSeconds() {
    rusage u{};
    if (::getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
    auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

std::optional<double> startTime() {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::vector<double> f = statFields();
    auto boot = bootTime();
    // Field 22 is the start time in clock ticks after boot.
    if (f.size() <= 19 || ticks <= 0 || !boot) return std::nullopt;
    return *boot + f[19] / ticks;
}

}  // namespace

ProcessStats ReadProcessStats() {
    return ProcessStats{residentBytes(), openFDs(), cpuSeconds(), startTime()};
}

void RegisterProcessMetrics(Registry& r) {
    const double start = orNaN(startTime());
    // The standard names, then the older ones with the project's prefix, kept for one release.
    for (const char* prefix : {"", "plyth_"}) {
        const std::string p = prefix;
        const std::string old = p.empty() ? "" : "Deprecated: use the name without plyth_. ";
        r.NewGaugeFunc(p + "process_resident_memory_bytes", old + "Resident memory size in bytes.",
                       [] { return orNaN(residentBytes()); });
        r.NewGaugeFunc(p + "process_open_fds", old + "Number of open file descriptors.",
                       [] { return orNaN(openFDs()); });
        r.NewCounterFunc(p + "process_cpu_seconds_total",
                         old + "Total user and system CPU time spent in seconds.",
                         [] { return orNaN(cpuSeconds()); });
        r.NewGaugeFunc(p + "process_start_time_seconds",
                       old + "Start time of the process since the Unix epoch in seconds.",
                       [start] { return start; });
    }
}

}  // namespace metrics

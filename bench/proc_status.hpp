#pragma once
// Memory figures of a process as the kernel reports them in /proc/{pid}/status.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace orvanta::bench {

// The status field `field` ("VmRSS", "VmHWM") of process `pid` (this process when 0), in MiB; 0 when not found.
inline double status_mib(const std::string& field, pid_t pid = 0) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
        }
    }
    return 0.0;
}

}  // namespace orvanta::bench

// Who read the pasted text, by process. An X client is one connection, and an application may
// hold several: LibreOffice reads the selections over a connection of its own beside the one its
// windows belong to, and a launcher may take its keys on one and fetch on another. Comparing
// clients would call their fetch someone else's; comparing processes tells the target's fetch
// from a clipboard manager's (another process) all the same. The server knows each local
// client's process (XRes 1.2, "client ids"); where it cannot tell, the clients alone count.
#include "backend.h"

#include <X11/Xlibint.h>
#include <X11/extensions/XRes.h>
#undef min
#undef max

#include <algorithm>
#include <unistd.h>

namespace desktop::x11 {

namespace {

bool serverTellsProcesses(Display* display) {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // The extension's presence is kept per connection by Xlib; the version is one round trip.
    return XResQueryExtension(display, &eventBase, &errorBase) != False &&
           XResQueryVersion(display, &major, &minor) != 0 &&
           (major > 1 || (major == 1 && minor >= 2));
}

} // namespace

std::optional<pid_t> clientProcess(XID resource) {
    Display* display = x11::display();
    if (display == nullptr || resource == None || connectionBroken() ||
        !serverTellsProcesses(display)) {
        return std::nullopt;
    }
    XResClientIdSpec spec{resource, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) {
        return std::nullopt;
    }
    std::optional<pid_t> process;
    for (long i = 0; i < count; ++i) {
        const pid_t pid = XResGetClientPid(&values[i]);
        if (pid > 0) {
            process = pid;
        }
    }
    XResClientIdsDestroy(count, values);
    return process;
}

void noteTargetProcesses(PasteTarget& target, const std::vector<Window>& windows) {
    const pid_t own = ::getpid();
    for (const Window window : windows) {
        const auto process = clientProcess(window);
        if (process && *process != own &&
            std::find(target.processes.begin(), target.processes.end(), *process) ==
                target.processes.end()) {
            target.processes.push_back(*process);
        }
    }
}

bool isTargetProcess(PasteTarget& target, Window requestor) {
    if (target.processes.empty()) {
        return false;
    }
    Display* display = x11::display();
    if (display == nullptr) {
        return false;
    }
    // Every id of one client names the same process: the client's base is asked once.
    const XID client = requestor & ~display->resource_mask;
    auto known = std::find_if(target.requestorProcesses.begin(), target.requestorProcesses.end(),
                              [client](const auto& entry) { return entry.first == client; });
    if (known == target.requestorProcesses.end()) {
        target.requestorProcesses.emplace_back(client, clientProcess(requestor));
        known = std::prev(target.requestorProcesses.end());
    }
    const auto& process = known->second;
    // The helper's own other connections (the snapshot readers) are never the target.
    return process && *process != ::getpid() &&
           std::find(target.processes.begin(), target.processes.end(), *process) !=
               target.processes.end();
}

} // namespace desktop::x11
